// The HTTP client's readers of outside text, on values from the fuzz input:
//  - request headers: a header that passes is a token name in lower case and
//    a value that cannot end or split the header line; anything else fails
//    as "builder error";
//  - Basic credentials: the base64 text decodes to the URL's user
//    information, percent-decoded, joined by ":";
//  - response head lines: a status is the three digits after the first
//    space, 0 otherwise; a Location value is the text after the colon of a
//    line named location in any case, without blanks around it or the line
//    end;
//  - proxy variables: a usable proxy is a URL of a proxy scheme with a host
//    and no user information, credentials kept apart from it; choosing never
//    throws, and the upper-case variable, when set, decides alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "http_parsers.hpp"
#include "url.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// These are the HTTP token characters: digits, ASCII letters and the fifteen listed symbols. Any
// byte from 0x80 up falls outside them.
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Draws zero to three random name and value pairs and hands them to the checker. A refusal may
// only be "builder error" with exactly one cause. For an acceptance, each header, after any
// rewriting the checker did in place, is tested against the copy taken beforehand.
void check_headers(FuzzedDataProvider& in) {
  std::vector<std::pair<std::string, std::string>> headers(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& [name, value] : headers) {
    name = in.ConsumeRandomLengthString(24);
    value = in.ConsumeRandomLengthString(48);
  }
  // This copy is the baseline. The checker is allowed to lower-case names in place, so the
  // original names are needed to tell a case change from any other change.
  const auto given = headers;
  try {
    pelmora::check_request_headers(headers);
  } catch (const pelmora::Error& error) {
    if (error.message() != "builder error" || error.causes().size() != 1)
      fail("headers refused with \"" + error.message() + "\"");
    return;
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    // Lower-casing keeps the length, so a name that grew, shrank or became empty was changed in
    // some other way.
    if (name.empty() || name.size() != given[i].first.size()) fail("header name changed length: " + name);
    for (std::size_t c = 0; c < name.size(); ++c) {
      const auto u = static_cast<unsigned char>(name[c]);
      if (!is_tchar(u) || (u >= 'A' && u <= 'Z')) fail("header name passed: " + name);
      const auto original = static_cast<unsigned char>(given[i].first[c]);
      // The only change allowed is ASCII upper case to lower case: 'A' (65) may become 'a' (97),
      // that is, original plus 32.
      if (u != original && !(original >= 'A' && original <= 'Z' && u == original + 32))
        fail("header name changed beyond case: " + name);
    }
    if (value != given[i].second) fail("header value changed");
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // Control bytes other than tab, and DEL, are rejected. CR and LF are among them and could
      // end or split the header line.
      if ((u < 0x20 && u != '\t') || u == 0x7F) fail("header value with a control byte passed");
    }
    // The comparison runs on the already lower-cased name, so "Host" or "HOST" given by a caller
    // must also have been refused.
    for (const char* owned : {"host", "content-length", "transfer-encoding", "connection"})
      if (name == owned) fail("the client's own header " + name + " passed");
  }
}

// Decodes each %XX whose two following characters are both hex digits and leaves any other '%' as
// it is. For example, "a%3Ab" gives "a:b" and "50%" stays "50%".
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A strict decoder of the standard alphabet. The length must be a multiple of 4, '=' may appear
// only in the last group at its third or fourth position, and no data character may follow a '='.
// For example, "QQ==" gives 16 and 16 and then two pads, bits = 4259840, and one byte 65 ('A').
std::optional<std::string> base64_decoded(std::string_view text) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned bits = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        bits <<= 6;
        continue;
      }
      const std::size_t value = ALPHABET.find(c);
      if (value == std::string_view::npos || padding > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<unsigned>(value);
    }
    // Each group yields 3 bytes minus one per '=', and the pad bits were shifted in as zeros.
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// A URL without user information must give no credentials at all. Otherwise the header must be
// "Basic " followed by base64 of the percent-decoded user, a ':' and the percent-decoded password.
void check_credentials(const pelmora::Url& url, const std::optional<std::string>& credentials,
                       const std::string& text) {
  if (url.username.empty() && url.password.empty()) {
    if (credentials) fail("credentials from a URL without user information: " + text);
    return;
  }
  if (!credentials || !credentials->starts_with("Basic ")) fail("no Basic credentials for " + text);
  const auto decoded = base64_decoded(std::string_view(*credentials).substr(6));
  if (!decoded) fail("credentials for " + text + " are not base64: " + *credentials);
  if (*decoded != percent_decoded(url.username) + ":" + percent_decoded(url.password))
    fail("credentials for " + text + " do not decode to its user information");
}

// Reads the value as HTTP_PROXY. A refusal may only be "builder error". An accepted value is
// compared with this harness's own parse of it, and the checks cover the scheme, the host, the
// port, what follows the authority, and where the credentials went.
void check_proxy(const std::string& value) {
  pelmora::ProxySetting proxy;
  try {
    proxy = pelmora::parse_proxy("HTTP_PROXY", value);
  } catch (const pelmora::Error& error) {
    if (error.message() != "builder error")
      fail("proxy " + value + " refused with \"" + error.message() + "\"");
    return;
  }
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto given = pelmora::parse_url(text);
  if (!given) fail("proxy " + value + " accepted, but does not parse as a URL");
  const auto url = pelmora::parse_url(proxy.curl_url);
  if (!url) fail("proxy " + value + " gives " + proxy.curl_url + ", which does not parse");
  if (!url->username.empty() || !url->password.empty() || !url->host || url->host->empty())
    fail("proxy " + value + " gives " + proxy.curl_url + " with user information or no host");
  if (url->scheme != given->scheme || url->host != given->host ||
      url->port_or_default() != given->port_or_default())
    fail("proxy " + value + " gives " + proxy.curl_url + ", another scheme, host or port");
  // Nothing after the host and port that curl could read as more.
  if (proxy.curl_url.find_first_of(std::string_view("\r\n\t /?#@\0", 9), proxy.curl_url.find("://") + 3) !=
      std::string::npos)
    fail("proxy " + value + " gives " + proxy.curl_url);
  static constexpr std::string_view SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const auto scheme : SCHEMES) known = known || url->scheme == scheme;
  if (!known) fail("proxy " + value + " of scheme " + url->scheme);

  // SOCKS credentials must go in the separate user and password fields, never in a header. HTTP
  // and HTTPS proxies must carry them as a Basic authorization.
  if (url->scheme.starts_with("socks")) {
    if (proxy.authorization) fail("a SOCKS proxy with an authorization header");
    if (proxy.socks_user != percent_decoded(given->username) ||
        proxy.socks_password != percent_decoded(given->password))
      fail("SOCKS credentials of " + value + " differ from its user information");
  } else {
    check_credentials(*given, proxy.authorization, value);
  }
}

void check_environment(FuzzedDataProvider& in) {
  static constexpr const char* NAMES[] = {"ALL_PROXY",  "all_proxy",   "HTTP_PROXY",
                                          "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
  std::map<std::string, std::string> environment;
  for (const char* name : NAMES) {
    if (in.ConsumeIntegralInRange(0, 3) == 0) environment[name] = in.ConsumeRandomLengthString(40);
  }
  // The returned lookup holds a reference to the map, so it must be used while that map is alive.
  // Both calls below use it at once.
  auto lookup_in = [](const std::map<std::string, std::string>& variables) {
    return [&variables](const char* name) -> std::optional<std::string> {
      const auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
  };
  const pelmora::ProxyConfig config = pelmora::read_proxy_config(lookup_in(environment));
  // In a CGI request, HTTP_PROXY can come from the client's Proxy header. So when REQUEST_METHOD
  // is set, nothing at all may be taken from the environment, errors included.
  if (environment.count("REQUEST_METHOD")) {
    if (config.http.proxy || config.https.proxy || config.http.error || config.https.error ||
        !config.no_proxy.empty() || config.no_proxy_error)
      fail("proxy settings taken from the environment of a CGI request");
    return;
  }
  for (const auto* choice : {&config.http, &config.https}) {
    if (choice->proxy && choice->error) fail("a proxy and an error for one scheme");
  }
  // The lower-case variable does not count while the upper-case one is set.
  for (const auto& [upper, lower] :
       {std::pair{"HTTP_PROXY", "http_proxy"}, std::pair{"HTTPS_PROXY", "https_proxy"},
        std::pair{"NO_PROXY", "no_proxy"}}) {
    // For each upper-case variable that is set, the matching lower-case one is overwritten with a
    // fixed different proxy and the configuration is read again. The chosen proxies and the
    // no-proxy list must come out unchanged.
    if (!environment.count(upper)) continue;
    auto changed = environment;
    changed[lower] = "http://127.0.0.1:9/";
    const pelmora::ProxyConfig other = pelmora::read_proxy_config(lookup_in(changed));
    const bool same = other.no_proxy == config.no_proxy &&
                      other.http.proxy.has_value() == config.http.proxy.has_value() &&
                      other.https.proxy.has_value() == config.https.proxy.has_value() &&
                      (!other.http.proxy || other.http.proxy->curl_url == config.http.proxy->curl_url) &&
                      (!other.https.proxy || other.https.proxy->curl_url == config.https.proxy->curl_url);
    if (!same) fail(std::string(lower) + " counts while " + upper + " is set");
  }
}

// A nonzero status must lie in 0..999 and equal the three characters after the first space. A
// status of 0 is allowed only when those characters are missing, are not all digits, or are "000".
// For example, "HTTP/1.1 404 Not Found" has its space at 8 and must give 404.
void check_head_line(const std::string& line) {
  const int status = pelmora::parse_status_line(line);
  const auto space = line.find(' ');
  if (status != 0) {
    if (space == std::string::npos || line.size() < space + 4 || status < 0 || status > 999)
      fail("status " + std::to_string(status) + " from " + line);
    char digits[4];
    // %03d pads with zeros, so a status of 7 must appear in the line as "007".
    std::snprintf(digits, sizeof digits, "%03d", status);
    if (line.compare(space + 1, 3, digits) != 0) fail("status " + std::to_string(status) + " from " + line);
  } else if (space != std::string::npos && line.size() >= space + 4) {
    const std::string_view three = std::string_view(line).substr(space + 1, 3);
    if (three != "000" && three.find_first_not_of("0123456789") == std::string_view::npos)
      fail("no status from " + line);
  }

  // A location must be returned exactly when the line has a colon and the text before it,
  // lower-cased, is "location". The view must then point into the line after that colon.
  const auto location = pelmora::parse_location_line(line);
  const auto colon = line.find(':');
  // Without a colon the name is empty, so such a line can never count as a location line.
  std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (location.has_value() != (colon != std::string::npos && name == "location"))
    fail("location read wrongly from " + line);
  if (!location) return;
  if (location->data() < line.data() + colon + 1 ||
      location->data() + location->size() > line.data() + line.size())
    fail("location from outside the value: " + line);
  const std::string_view value = *location;
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    fail("location with blanks around it from " + line);
}

}  // namespace

// The checks draw from the input in this fixed order. Reordering them, or changing how much each
// one consumes, changes what every existing corpus input exercises.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  check_headers(in);
  const std::string url_text = in.ConsumeRandomLengthString(96);
  if (const auto url = pelmora::parse_url(url_text))
    check_credentials(*url, pelmora::basic_credentials(*url), url_text);
  check_proxy(in.ConsumeRandomLengthString(96));
  check_environment(in);
  check_head_line(in.ConsumeRandomLengthString(64));
  return 0;
}
