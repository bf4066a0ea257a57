/*
 * Sends one batch of samples in a single POST carrying a bearer token and reduces the outcome to a
 * PushResult. A transport error keeps only its outermost message, and a status outside 200 to 299
 * becomes "HTTP " followed by its status text.
 */
#include "ingest_push.hpp"

#include <string>

#include "error.hpp"

namespace pelmora {

std::vector<std::pair<std::string, std::string>> ingest_headers(std::string_view agent_token) {
  std::string value = "Bearer ";
  value += agent_token;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("authorization", std::move(value));
  return headers;
}

asio::awaitable<PushResult> push_samples(HttpClient& client, std::string_view ingest_url,
                                         std::string_view agent_token, std::string body) {
  // Only the status is used.
  const auto outcome = co_await client.try_post_json(ingest_url, ingest_headers(agent_token), std::move(body),
                                                     BodyPolicy{.read = false});
  // Only the outermost message: the log line of a failed push stays one line.
  if (const auto* error = std::get_if<Error>(&outcome)) co_return PushResult::failed(error->message());
  const auto& response = std::get<HttpResponse>(outcome);
  if (response.status >= 200 && response.status <= 299) co_return PushResult::success();
  co_return PushResult::failed("HTTP " + status_text(response.status));
}

}  // namespace pelmora
