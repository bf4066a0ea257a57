/*
 * Decides, without any I/O, what each hop of a request sends and where a redirect leads.
 * hop_headers builds curl's header lines for the current URL and uses same_origin against the
 * first URL to decide where credentials may go. next_hop checks a redirect's Location and, through
 * proxy_error, whether the proxy configuration allows the new hop.
 */
#include "http_policy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utf8.hpp"

namespace pelmora {

namespace {

// The match is exact, so this finds only lower-case names.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return header.first == name; });
}

}  // namespace

std::string header_line(std::string_view name, std::string_view value) {
  // An empty value counts as blank: ("x-a", "") and ("x-a", "  ") both give "x-a;".
  const bool blank = std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
  return blank ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
}

HopHeaders hop_headers(const Url& first, const Url& current, Method method, const HeaderList& caller_headers,
                       std::size_t body_bytes, const ProxySetting* proxy) {
  const bool same_origin_as_first = same_origin(current, first);
  HopHeaders hop;
  // curl rewrites a custom host header to "Host:" unless an empty "Host:"
  // comes first; the empty Expect and Proxy-Connection entries stop curl's own.
  std::vector<std::string>& lines = hop.lines;
  lines.emplace_back("Host:");
  lines.push_back(header_line("host", current.host_with_port()));
  lines.emplace_back("Expect:");
  lines.emplace_back("Proxy-Connection:");
  // A default is added only when the caller has no header of that name; content-length is always
  // the client's own.
  if (!has_header(caller_headers, "accept")) lines.push_back(header_line("accept", "*/*"));
  if (method == Method::Post) {
    if (!has_header(caller_headers, "content-type"))
      lines.push_back(header_line("content-type", "application/json"));
    lines.push_back(header_line("content-length", std::to_string(body_bytes)));
  }
  // Credentials go only where the request was first sent; user information of
  // a redirect target is that target's own.
  std::optional<std::string> basic = basic_credentials(current);
  if (!basic && same_origin_as_first) basic = basic_credentials(first);
  if (basic) lines.push_back(header_line("authorization", *basic));
  for (const auto& [name, value] : caller_headers) {
    if (name == "authorization" && !same_origin_as_first) continue;
    // A GET sends no body, so the caller's content-type is dropped.
    if (method == Method::Get && name == "content-type") continue;
    lines.push_back(header_line(name, value));
  }

  // A tunnel's CONNECT request names the target with its port.
  if (current.scheme == "https") {
    hop.proxy_lines.push_back(header_line(
        "host", fmt::format("{}:{}", current.host.value_or(""), current.port_or_default().value_or(443))));
    hop.proxy_lines.emplace_back("Proxy-Connection:");
  }
  // Only HTTP(S) proxies can have a Basic value, because parse_proxy leaves it unset for SOCKS.
  if (proxy != nullptr && proxy->authorization)
    hop.proxy_lines.push_back(header_line("proxy-authorization", *proxy->authorization));
  return hop;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const Error* proxy_error(const ProxyConfig& proxies, const Url& url) {
  // Any scheme other than "https" uses the http choice.
  const ProxyChoice& choice = url.scheme == "https" ? proxies.https : proxies.http;
  if (choice.error) return &*choice.error;
  if (choice.proxy && proxies.no_proxy_error) return &*proxies.no_proxy_error;
  return nullptr;
}

std::variant<NextHop, Error> next_hop(const Url& first, const Url& current, Method method, int status,
                                      std::string_view location, int redirects, const ProxyConfig& proxies) {
  std::string redirect_error = fmt::format("error following redirect for url ({})", first.href_redacted());
  // `redirects` counts the hops already followed, so the call with redirects == 10 fails and at
  // most ten redirects are followed.
  if (redirects >= MAX_REDIRECTS) {
    return Error(std::move(redirect_error),
                 {fmt::format("too many redirects (more than {})", MAX_REDIRECTS)});
  }
  // Non-UTF-8 bytes in the Location are replaced before it is resolved relative to `current`.
  auto next = parse_url(lossy_utf8(location), &current);
  if (!next) return Error(std::move(redirect_error), {"redirect location is not a valid URL"});
  if (next->scheme != "http" && next->scheme != "https") {
    return Error(std::move(redirect_error),
                 {fmt::format("redirect to a URL with scheme {} is not allowed", next->scheme)});
  }
  if (!next->host || next->host->empty()) {
    return Error(std::move(redirect_error), {"redirect location has no host"});
  }
  // What was sent over TLS is never sent again in clear.
  if (current.scheme == "https" && next->scheme == "http") {
    return Error(std::move(redirect_error), {"redirect from https to http is not allowed"});
  }
  if (const Error* error = proxy_error(proxies, *next)) return Error::wrap(std::move(redirect_error), *error);
  // A 307 or 308 keeps `method`, so a POST is sent again with its body.
  const bool to_get = status == 301 || status == 302 || status == 303;
  return NextHop{std::move(*next), to_get ? Method::Get : method};
}

}  // namespace pelmora
