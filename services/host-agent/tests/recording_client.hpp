#pragma once

// An HttpClient for tests of the code above the client: it records each
// request and answers as scripted, after an optional delay on the caller's
// executor, without any network.
//
//   RecordingClient client([](std::size_t n) { return RecordingClient::Answer{500}; });
//   ... push through `client` ...
//   client.requests()[0].body

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "http_client.hpp"

namespace pelmora::test {

class RecordingClient : public HttpClient {
 public:
  using Clock = std::chrono::steady_clock;
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string url;
    HeaderList headers;
    std::string body;
    BodyPolicy body_policy;
    Clock::time_point started;
    std::optional<Clock::time_point> ended;  // nullopt while in flight
  };

  // One scripted answer: a status, or an error the client throws.
  struct Answer {
    int status = 200;
    std::chrono::milliseconds delay{0};  // before the answer
    std::string body{};                  // the HttpResponse's body
    std::optional<Error> error{};
  };

  // `script(n)` answers the n-th request (counted from 0).
  explicit RecordingClient(std::function<Answer(std::size_t)> script = {});
  // Every request answered with `status` and `body`.
  static RecordingClient answering(int status, std::string body = {});

  asio::awaitable<HttpResponse> post_json(std::string_view url, HeaderList headers, std::string body,
                                          BodyPolicy body_policy) override;

  const std::vector<Request>& requests() const { return requests_; }
  // The most requests that were in flight at the same time.
  std::size_t most_in_flight() const { return most_in_flight_; }

 private:
  std::function<Answer(std::size_t)> script_;
  std::vector<Request> requests_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

// Runs the coroutine that `start(executor)` returns on a fresh io_context
// until it and everything it started have finished; returns its result or
// rethrows its exception.
template <typename T>
T run_coroutine(const std::function<asio::awaitable<T>(asio::any_io_executor)>& start) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, start(io.get_executor()), [&](const std::exception_ptr& e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace pelmora::test
