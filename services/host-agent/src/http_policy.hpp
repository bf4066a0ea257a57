#pragma once

// What the HTTP client decides for each hop of a request, as pure functions:
// the header lines a hop carries, and where a redirect leads (or why it is
// not followed). The transfer engine (http_client.cpp) only moves bytes
// around these decisions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "http_parsers.hpp"
#include "url.hpp"

namespace pelmora {

// Redirects followed in a row before the request fails.
inline constexpr int MAX_REDIRECTS = 10;

enum class Method { Post, Get };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One header line as curl takes it: "name: value", or "name;" for a value
// that is empty or blank (curl reads "name:" alone as "do not send name").
std::string header_line(std::string_view name, std::string_view value);

// The lines of one hop, in the order they are sent: curl's own overrides
// first ("Host:", "Expect:" and "Proxy-Connection:" alone, which stop curl's
// headers of those names), then host, accept, content-type and
// content-length, the Basic authorization of the URL's user information,
// then the caller's headers. Credentials (user information and the caller's
// authorization) go only to the origin of `first`, apart from a redirect
// target's own user information; a GET drops the caller's content-type. The
// proxy lines go into the CONNECT request of a tunnel (https), or are added
// to a plain request forwarded by the proxy.
struct HopHeaders {
  std::vector<std::string> lines;
  std::vector<std::string> proxy_lines;

  bool operator==(const HopHeaders&) const = default;
};
HopHeaders hop_headers(const Url& first, const Url& current, Method method, const HeaderList& caller_headers,
                       std::size_t body_bytes, const ProxySetting* proxy);

// A redirect status, followed when the response has a Location.
bool is_redirect(int status);

// Why a request to `url` cannot be made with these proxies: a variable for
// its scheme that is set but unusable, or exceptions that are unusable where
// a proxy would be used; null when it can. Going direct instead would pass
// the proxy by.
const Error* proxy_error(const ProxyConfig& proxies, const Url& url);

// The hop a redirect leads to.
struct NextHop {
  Url url;
  Method method = Method::Post;
};

// Where the redirect with `status` and `location` from the hop to `current`
// goes, after `redirects` followed already, or the error that ends the
// request ("error following redirect for url (U)", U naming `first`). The
// location is resolved against `current`; it must be http or https with a
// host, never https to http, and usable with the proxies. 301 and 302 turn a
// POST into a GET, as browsers do; 303 always does; 307 and 308 repeat the
// request as it was.
std::variant<NextHop, Error> next_hop(const Url& first, const Url& current, Method method, int status,
                                      std::string_view location, int redirects, const ProxyConfig& proxies);

}  // namespace pelmora
