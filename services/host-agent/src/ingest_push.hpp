#pragma once

// The push of buffered samples to the monitoring server's ingest URL: one
// JSON document, one POST, one attempt.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.hpp"

namespace pelmora {

// The outcome of one push. A push that does not go through is part of normal
// operation (the samples stay buffered for the next one), so it is a value
// with a one-line message rather than an Error.
struct PushResult {
  // nullopt when the server took the batch; otherwise the client's outermost
  // message ("error sending request for url (…)") or "HTTP 503 Service
  // Unavailable", without the causes beneath it.
  std::optional<std::string> failure;

  bool ok() const { return !failure.has_value(); }
  static PushResult success() { return {}; }
  static PushResult failed(std::string message) { return {std::move(message)}; }
};

// The headers the push adds to the client's own (host, accept, content-type,
// content-length): only the bearer credential, with the token as stored.
std::vector<std::pair<std::string, std::string>> ingest_headers(std::string_view agent_token);

// POSTs `body`, the samples (oldest first, at least one) as
// `ingest_batch_json` writes them, to `ingest_url`, used exactly as stored.
// The body is built by the caller before the push starts, so the request
// carries the samples as they were even when the caller's buffer changes
// while it is in flight; the response body is never read. Success only for a
// status from 200 to 299; never retries. The strings must stay alive until
// the returned awaitable completes.
asio::awaitable<PushResult> push_samples(HttpClient& client, std::string_view ingest_url,
                                         std::string_view agent_token, std::string body);

}  // namespace pelmora
