#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// A URL record of the WHATWG URL Standard, with its serialisation. Our own
// parser: no packaged C++ library follows the standard (host case, spaces,
// "http:///nohost" and the like).
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // Serialised host (domain, "1.2.3.4", "[::1]", "" for an empty host);
  // nullopt when the URL has no host at all.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt for the scheme's default port
  bool opaque_path = false;           // true: `path` holds one opaque segment
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;

  // The URL serializer: "href".
  std::string href() const;
  // `href` with the password, when there is one, shown as "***": for messages
  // and logs, which must never carry a password.
  std::string href_redacted() const;
  // The request target of an HTTP request: path and query.
  std::string path_and_query() const;

  // Components in the form of the standard's URL API.
  std::string protocol() const;        // "https:"
  std::string host_with_port() const;  // "host" getter
  std::string hostname() const;
  std::string port_text() const;  // "" when default or absent
  std::string pathname() const;
  std::string search() const;  // "" or "?…"
  std::string hash() const;    // "" or "#…"

  // The port to connect to: the explicit one or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
};

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser: `input` against an optional base. nullopt on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Same scheme, host and port (default port filled in). Only http, https, ws,
// wss and ftp URLs have such an origin; for any other URL (file, non-special
// schemes) the origin is opaque and never the same as another's.
bool same_origin(const Url& a, const Url& b);

}  // namespace pelmora
