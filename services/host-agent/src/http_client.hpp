#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "environment.hpp"
#include "error.hpp"

namespace pelmora {

// Total time allowed for one request: connecting, TLS, redirects, the
// response head and, for a caller that reads it, the body.
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT{30};

// The canonical reason phrase of a registered status code, or nullopt.
std::optional<std::string_view> reason_phrase(int status);
// "403 Forbidden"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

struct HttpResponse {
  int status = 0;
  std::string body;  // filled only when the caller asked for the body
};

// What to do with the response body once the head has arrived.
struct BodyPolicy {
  bool read = false;          // false: drop it unread
  std::size_t max_bytes = 0;  // with read: a longer body fails as undecodable
  // With read: a final status outside 200-299 drops the body unread, so an
  // error page larger than the bound still yields its status.
  bool success_only = false;
};

// The agent's one HTTP profile, on libcurl driven by the runtime's executor.
// Requests are made one at a time; the connection is kept alive between them.
// Every request is HTTP/1.1 with lower-case header names and only host,
// accept: */*, content-type, content-length and authorization of its own.
// Redirects (at most 10) are followed by the client; authorization goes only
// to the origin of the URL the caller gave. User information in the URL is
// sent as a Basic authorization header before the caller's headers. A dropped
// body completes the request once the head has arrived; the body is read and
// discarded in the background (up to a small bound) to keep the connection.
//
// Failures throw pelmora::Error with one of the fixed messages:
//   "builder error"                      URL text does not parse, header value not allowed
//   "builder error for url (U)"          parses but no host, or not http/https
//   "error sending request for url (U)"  connect, TLS, transfer, time limit
//   "error following redirect for url (U)"  also a redirect from https to http
//   "error decoding response body"       body over the bound or not received whole
// with the causes beneath ("operation timed out" for the time limit). U is
// the href of the URL the caller gave, also after redirects, with any
// password shown as "***". A request is sent once: a kept-alive connection
// that turns out to be closed fails it as a sending error.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // POST `body` to `url` with content-type application/json and its
  // content-length; `headers` are extra (name, value) pairs such as
  // ("authorization", "Bearer …"), sent in order with names in lower case. A
  // caller's content-type or accept replaces the default one; framing headers
  // (host, content-length, transfer-encoding, connection, …) are the client's
  // and refused as a builder error.
  virtual asio::awaitable<HttpResponse> post_json(std::string_view url,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::string body, BodyPolicy body_policy) = 0;

  // The same with the failure as a value rather than an exception. A push
  // fails every interval while its server is away; the real client then
  // throws nothing, so an agent whose server comes and goes never pages in
  // the unwinder's tables (about 0.3 MiB it would keep resident). Fakes get
  // this from post_json.
  virtual asio::awaitable<std::variant<HttpResponse, Error>> try_post_json(
      std::string_view url, std::vector<std::pair<std::string, std::string>> headers, std::string body,
      BodyPolicy body_policy);
};

// Builds the client with the profile; throws Error when it cannot be built
// (libcurl without TLS). Proxies (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, upper case before lower case, a variable set to the empty string
// counting as set; none at all when REQUEST_METHOD is set) and the trust store
// (SSL_CERT_FILE, SSL_CERT_DIR, else the distribution's bundle) are read here,
// once, from `environment`. A proxy variable that is not a usable proxy URL (or not UTF-8) fails
// each request that would go through it with "builder error", never sending
// it directly instead; one for a scheme no request uses does no harm.
// `timeout` exists for tests; the program always uses HTTP_REQUEST_TIMEOUT.
std::unique_ptr<HttpClient> build_http_client(const asio::any_io_executor& executor,
                                              const EnvironmentLookup& environment,
                                              std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT);
// The same for a command that knows the URL its requests go to: an unusable
// proxy variable for that URL fails the build rather than the first request.
std::unique_ptr<HttpClient> build_http_client(const asio::any_io_executor& executor, std::string_view url,
                                              const EnvironmentLookup& environment,
                                              std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT);

}  // namespace pelmora
