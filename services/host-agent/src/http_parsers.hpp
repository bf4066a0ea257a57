#pragma once

// The HTTP client's readers of outside text: request headers, the lines of
// a response head, the user information of a URL, and the proxy variables
// of the environment. Pure
// functions, apart from throwing Error, so they can be tested and fuzzed
// without a network.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment.hpp"
#include "error.hpp"
#include "url.hpp"

namespace pelmora {

// A header name must be a token: visible ASCII without separators.
bool is_header_name(std::string_view name);
// Control bytes other than tab would end or split the header line; bytes from
// 0x80 up are allowed.
bool is_header_value(std::string_view value);
// Checks a caller's extra headers and turns their names to lower case. Throws
// Error "builder error" for a name or value not allowed, and for the headers
// the client sets itself (host, content-length, connection, …).
void check_request_headers(std::vector<std::pair<std::string, std::string>>& headers);

// The status code of a status line ("HTTP/1.1 200 OK\r\n"): the three
// bytes after the first space as digits; 0 when they are not three digits.
int parse_status_line(std::string_view line);

// The value of a Location header line, without the blanks around it and the
// line end; nullopt for a line of another header or without a colon.
std::optional<std::string_view> parse_location_line(std::string_view line);

// "Basic base64(user:password)" from a URL's (percent-encoded) user
// information; nullopt when it has none.
std::optional<std::string> basic_credentials(const Url& url);

// One usable proxy.
struct ProxySetting {
  std::string variable;                      // where it came from, for messages
  std::string curl_url;                      // scheme://host:port, no credentials
  std::optional<std::string> authorization;  // "Basic …" for an HTTP(S) proxy
  std::string socks_user, socks_password;    // SOCKS authenticates in its own protocol
};

// The proxy for one scheme: none, a usable one, or the error of a variable
// that is set but cannot be used. The error counts only for requests of that
// scheme: they fail rather than go past the proxy directly.
struct ProxyChoice {
  std::optional<ProxySetting> proxy;
  std::optional<Error> error;
};

struct ProxyConfig {
  ProxyChoice http, https;
  std::string no_proxy;                 // curl's list of exceptions; empty for none
  std::optional<Error> no_proxy_error;  // a NO_PROXY that is not UTF-8
};

// `value` of `variable` as a proxy; a bare "host:port" means an HTTP proxy.
// Throws Error "builder error" when it is not a usable proxy URL.
ProxySetting parse_proxy(const std::string& variable, const std::string& value);

// The proxies as the environment sets them: none at all when REQUEST_METHOD
// is set; otherwise each setting from its upper-case variable, else its
// lower-case one, where a variable set to the empty string counts as set (no
// proxy for that scheme, no exceptions). A value that is not UTF-8 is not a
// usable setting. Never throws for a bad value: it is kept as the choice's
// error.
ProxyConfig read_proxy_config(const EnvironmentLookup& environment);

}  // namespace pelmora
