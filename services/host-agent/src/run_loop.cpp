#include "run_loop.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "http_client.hpp"
#include "ingest_push.hpp"
#include "json_writer.hpp"
#include "logging.hpp"

namespace pelmora {

void log_run_event(Level level, std::string_view message, std::initializer_list<LogField> fields) {
  log_event(level, LOG_TARGET, message, fields);
}

namespace {

// Everything one run shares between its sampling, its pushes and its stop.
// It lives on one strand, so nothing is locked; pushes and the stop hold it
// by shared_ptr because they may end after the sampling has.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(HttpClient& client, SampleSource take_sample, RunLoopSettings settings, RunEventLog log,
       asio::strand<asio::any_io_executor> strand)
      : client_(client),
        take_sample_(std::move(take_sample)),
        settings_(std::move(settings)),
        log_(std::move(log)),
        strand_(std::move(strand)),
        batcher_(settings_.push_every, MAX_PENDING_SAMPLES),
        ticks_(strand_, settings_.period, settings_.clock),
        push_ended_(strand_) {}

  asio::awaitable<RunSummary> run(asio::awaitable<std::string> stop_when) {
    asio::co_spawn(strand_, std::move(stop_when),
                   [self = shared_from_this()](std::exception_ptr failure, std::string reason) {
                     self->request_stop(failure ? std::string("error") : std::move(reason));
                   });

    while (co_await ticks_.wait()) {
      if (!batcher_.add(take_sample_())) continue;
      // One push at a time: one that falls due meanwhile follows it at once.
      if (push_in_flight_) {
        push_owed_ = true;
      } else {
        start_push();
      }
    }

    // Stopped: the push in flight may still deliver; then one more for what
    // it did not carry or failed to deliver.
    const Clock& clock = settings_.clock;
    const TimerClock::time_point deadline = next_deadline(clock.monotonic(), settings_.final_push_limit);
    bool final_push_started = false;
    for (;;) {
      if (!push_in_flight_) {
        if (final_push_started || batcher_.pending() == 0 || clock.monotonic() >= deadline) break;
        start_push();
        final_push_started = true;
      }
      push_ended_.expires_after(std::max(deadline - clock.monotonic(), TimerClock::duration::zero()));
      std::error_code ended;
      co_await push_ended_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      if (!ended && clock.monotonic() >= deadline) break;  // the limit has passed
    }

    RunSummary summary{delivered_after_stop_, batcher_.pending()};
    log_(summary.dropped == 0 ? Level::Info : Level::Warn, "pelmora-agent stop",
         {{"signal", stop_reason_},
          {"delivered", std::to_string(summary.delivered)},
          {"dropped", std::to_string(summary.dropped)}});
    co_return summary;
  }

 private:
  void request_stop(std::string reason) {
    if (stopping_) return;
    stopping_ = true;
    stop_reason_ = std::move(reason);
    ticks_.stop();
  }

  void start_push() {
    push_in_flight_ = true;
    push_owed_ = false;
    // The body is built now, from what is pending now: samples taken while
    // the push is in flight wait for the next one.
    const auto batch = batcher_.batch();
    const std::size_t count = batch.size();
    asio::co_spawn(strand_,
                   push_batch(client_, settings_.ingest_url, settings_.agent_token, ingest_batch_json(batch)),
                   [self = shared_from_this(), count](std::exception_ptr failure, PushResult result) {
                     if (failure) result = PushResult::failed(describe(failure));
                     self->push_ended(count, std::move(result));
                   });
  }

  void push_ended(std::size_t count, PushResult result) {
    push_in_flight_ = false;
    batcher_.finish_push(result.ok());
    if (result.ok()) {
      if (stopping_) delivered_after_stop_ += count;
    } else {
      log_(Level::Warn, "push fehlgeschlagen — wird gepuffert",
           {{"error", *result.failure}, {"pending", std::to_string(batcher_.pending())}});
    }
    push_ended_.cancel();
    if (push_owed_ && !stopping_) start_push();
  }

  static std::string describe(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return error.what();
    } catch (...) {
      return "unknown error";
    }
  }

  HttpClient& client_;
  SampleSource take_sample_;
  RunLoopSettings settings_;
  RunEventLog log_;
  asio::strand<asio::any_io_executor> strand_;
  PushBatcher<Sample> batcher_;
  SampleTimer ticks_;
  asio::steady_timer push_ended_;  // cancelled when a push ends, to wake the stop
  bool push_in_flight_ = false;
  bool push_owed_ = false;
  bool stopping_ = false;
  std::string stop_reason_;
  std::size_t delivered_after_stop_ = 0;
};

}  // namespace

asio::awaitable<RunSummary> run_loop(HttpClient& client, SampleSource take_sample, RunLoopSettings settings,
                                     asio::awaitable<std::string> stop_when, RunEventLog log) {
  // The executor may be a pool of threads: sampling, pushes and the stop take
  // turns on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop =
      std::make_shared<Loop>(client, std::move(take_sample), std::move(settings), std::move(log), strand);
  co_return co_await asio::co_spawn(strand, loop->run(std::move(stop_when)), asio::use_awaitable);
}

}  // namespace pelmora
