#include "recording_client.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace pelmora::test {

RecordingClient::RecordingClient(std::function<Answer(std::size_t)> script) : script_(std::move(script)) {
  if (!script_) script_ = [](std::size_t) { return Answer{}; };
}

RecordingClient RecordingClient::answering(int status, std::string body) {
  return RecordingClient([status, body = std::move(body)](std::size_t) { return Answer{status, {}, body}; });
}

asio::awaitable<HttpResponse> RecordingClient::post_json(std::string_view url, HeaderList headers,
                                                         std::string body, BodyPolicy body_policy) {
  const std::size_t index = requests_.size();
  requests_.push_back(Request{std::string(url), std::move(headers), std::move(body), body_policy,
                              Clock::now(), std::nullopt});
  const Answer answer = script_(index);
  ++in_flight_;
  most_in_flight_ = std::max(most_in_flight_, in_flight_);
  if (answer.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  --in_flight_;
  requests_[index].ended = Clock::now();
  if (answer.error) throw *answer.error;
  co_return HttpResponse{answer.status, answer.body};
}

}  // namespace pelmora::test
