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
#include <vector>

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
  bool read = false;            // false: drop it unread
  std::size_t max_bytes = 0;    // with read: a longer body fails as undecodable
  // With read: a final status outside 200-299 drops the body unread, so an
  // error page larger than the bound still yields its status.
  bool success_only = false;
};

// The agent's one HTTP profile, on libcurl driven by the runtime's executor.
// Requests are made one at a time; the connection is kept alive between them.
//
// Failures throw pelmora::Error with one of the fixed messages:
//   "builder error"                      URL text does not parse, header value not allowed
//   "builder error for url (U)"          parses but no host, or not http/https
//   "error sending request for url (U)"  connect, TLS, transfer, time limit
//   "error following redirect for url (U)"
//   "error decoding response body"       body over the bound or not received whole
// with the causes beneath ("operation timed out" for the time limit). U is
// the URL's href with any password shown as "***".
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // POST `body` to `url` with content-type application/json and its
  // content-length; `headers` are extra (lower-case name, value) pairs such as
  // ("authorization", "Bearer …").
  virtual asio::awaitable<HttpResponse> post_json(
      std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
      std::string body, BodyPolicy body_policy) = 0;
};

// Builds the client with the profile; throws Error when it cannot be built.
// `timeout` exists for tests; the program always uses HTTP_REQUEST_TIMEOUT.
std::unique_ptr<HttpClient> build_http_client(
    asio::any_io_executor executor,
    std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT);

}  // namespace pelmora
