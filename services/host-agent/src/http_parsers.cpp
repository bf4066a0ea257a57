/*
 * Turns outside text into checked values for the HTTP client: caller headers are validated and
 * lower-cased, response-head lines give a status code or a Location value, URL user information
 * becomes a Basic credential, and proxy variables become a ProxyConfig. read_proxy_config picks
 * each variable through proxy_variable and turns it into a ProxyChoice through choose, which calls
 * parse_proxy and keeps its Error instead of throwing it. parse_proxy and basic_credentials share
 * percent_decode and base64.
 */
#include "http_parsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "utf8.hpp"

namespace pelmora {

namespace {

// Returns -1 for any byte that is not a hex digit, which percent_decode takes as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' followed by two hex digits becomes one byte, so "a%3Ab" gives "a:b". A '%' without two
// hex digits after it, as in "%zz" or a trailing "%4", is copied as it is. The output is never
// longer than the input, so reserving the input size is enough.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Three bytes give four characters; a one-byte tail gives two characters and "==", and a two-byte
// tail gives three and "=". For "a:b" (0x61 0x3A 0x62) the sextets are 24, 19, 41 and 34, which
// gives "YTpi". Five bytes give 8 characters, matching the reserve (5+2)/3*4.
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Headers whose values come from the request itself; a caller's would
// contradict the framing or the target.
bool is_client_owned(std::string_view name) {
  static constexpr std::string_view OWNED[] = {"host",    "content-length", "transfer-encoding", "connection",
                                               "expect",  "keep-alive",     "proxy-connection",  "te",
                                               "upgrade", "trailer"};
  // The comparison is exact, so names must already be lower-case, as check_request_headers makes
  // them.
  return std::find(std::begin(OWNED), std::end(OWNED), name) != std::end(OWNED);
}

// The upper-case variable if it is set, even to the empty string, else the
// lower-case one.
std::optional<std::string> proxy_variable(const EnvironmentLookup& environment, const char* upper,
                                          const char* lower) {
  // Whether the variable is set decides, not whether it is empty: an upper-case variable set to ""
  // still wins over the lower-case one.
  if (auto value = environment(upper)) return value;
  return environment(lower);
}

// The choice a set variable makes: the empty string is "no proxy".
ProxyChoice choose(const char* variable, const std::string& value) {
  ProxyChoice choice;
  // An empty value gives neither a proxy nor an error, so that scheme goes direct.
  if (value.empty()) return choice;
  try {
    choice.proxy = parse_proxy(variable, value);
  } catch (const Error& error) {
    // The error is stored rather than thrown, so a bad variable fails only requests of its scheme,
    // through proxy_error.
    choice.error = error;
  }
  return choice;
}

}  // namespace

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    // Bytes from 0x80 up are neither alphanumeric nor in the list, so non-ASCII names are refused.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

void check_request_headers(std::vector<std::pair<std::string, std::string>>& headers) {
  for (auto& [name, value] : headers) {
    if (!is_header_name(name)) throw Error("builder error", {"invalid HTTP header name"});
    // Lower-casing has to come before the client-owned check, which compares lower-case names
    // exactly, so that "Content-Length" is caught too. Headers before a throwing one have already
    // been changed in place.
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    if (!is_header_value(value)) {
      throw Error("builder error", {fmt::format("invalid HTTP header value for {}", name)});
    }
    if (is_client_owned(name)) {
      throw Error("builder error", {fmt::format("the {} header is set by the client", name)});
    }
  }
}

int parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  // Three bytes must follow the first space. For "HTTP/1.1 200 OK" the space is at index 8, so the
  // line needs at least 12 bytes, and the digits give 200. Bytes after the third digit are not
  // examined.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::optional<std::string_view> parse_location_line(std::string_view line) {
  const auto colon = line.find(':');
  // The name is everything before the first colon, with no trimming, so "Location :" does not
  // match.
  if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "location")) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    // The result points into `line` and is valid only as long as the caller's buffer is.
    value.remove_suffix(1);
  }
  return value;
}

std::optional<std::string> basic_credentials(const Url& url) {
  // Either part alone is enough: user "a" with no password gives the credential for "a:".
  if (url.username.empty() && url.password.empty()) return std::nullopt;
  return "Basic " + base64(percent_decode(url.username) + ":" + percent_decode(url.password));
}

ProxySetting parse_proxy(const std::string& variable, const std::string& value) {
  // Checked before parsing: the URL parser drops tabs and line breaks first,
  // which could join ill-formed bytes into a valid character.
  if (!valid_utf8(value)) throw Error("builder error", {fmt::format("invalid UTF-8 in {}", variable)});
  // A bare "host:port" means an HTTP proxy.
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto url = parse_url(text);
  static constexpr std::string_view SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  // The message names the variable, not its value.
  if (!url || !url->host || url->host->empty() ||
      std::find(std::begin(SCHEMES), std::end(SCHEMES), url->scheme) == std::end(SCHEMES)) {
    throw Error("builder error", {fmt::format("invalid proxy URL in {}", variable)});
  }
  ProxySetting proxy;
  proxy.variable = variable;
  // curl_url never carries user information; the credentials go into separate fields below.
  proxy.curl_url = url->scheme + "://" + *url->host;
  if (const auto port = url->port_or_default()) proxy.curl_url += ":" + std::to_string(*port);
  // SOCKS proxies get decoded user and password fields, and HTTP(S) proxies get a Basic value; a
  // proxy never gets both.
  if (url->scheme.starts_with("socks")) {
    proxy.socks_user = percent_decode(url->username);
    proxy.socks_password = percent_decode(url->password);
  } else {
    proxy.authorization = basic_credentials(*url);
  }
  return proxy;
}

ProxyConfig read_proxy_config(const EnvironmentLookup& environment) {
  ProxyConfig config;
  // A CGI program sees the client's "Proxy:" request header as HTTP_PROXY, so
  // under a web server (REQUEST_METHOD set) the variables are not trusted.
  if (environment("REQUEST_METHOD")) return config;
  // A scheme's own variable, even when set to "", takes precedence over ALL_PROXY. So
  // HTTP_PROXY="" with ALL_PROXY set sends HTTP requests direct.
  const auto all = proxy_variable(environment, "ALL_PROXY", "all_proxy");
  const auto http = proxy_variable(environment, "HTTP_PROXY", "http_proxy");
  const auto https = proxy_variable(environment, "HTTPS_PROXY", "https_proxy");
  if (http) {
    config.http = choose("HTTP_PROXY", *http);
  } else if (all) {
    config.http = choose("ALL_PROXY", *all);
  }
  if (https) {
    config.https = choose("HTTPS_PROXY", *https);
  } else if (all) {
    config.https = choose("ALL_PROXY", *all);
  }
  // A NO_PROXY set to "" is kept as an empty list; only invalid UTF-8 becomes no_proxy_error.
  if (auto no_proxy = proxy_variable(environment, "NO_PROXY", "no_proxy")) {
    if (valid_utf8(*no_proxy)) {
      config.no_proxy = std::move(*no_proxy);
    } else {
      config.no_proxy_error = Error("builder error", {"invalid UTF-8 in NO_PROXY"});
    }
  }
  return config;
}

}  // namespace pelmora
