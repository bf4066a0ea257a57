#include "run_loop.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "error.hpp"
#include "http_client.hpp"
#include "ingest_push.hpp"
#include "json_writer.hpp"
#include "logging.hpp"

namespace pelmora {

namespace {

constexpr std::string_view MONITORING_MODULE = "monitoring";
constexpr std::string_view NO_MONITORING_MODULE = "Kein Monitoring-Modul im Manifest — nichts zu tun.";

}  // namespace

RunSettings derive_run_settings(const ModuleConfig& module) {
  RunSettings settings;
  settings.sample_s = module.sample_interval_s == 0 ? 1 : module.sample_interval_s;
  // At least 1: the dividend is never below the divisor.
  settings.push_every = std::max(module.push_interval_s, settings.sample_s) / settings.sample_s;
  return settings;
}

PushSchedule::PushSchedule(std::uint64_t push_every) : push_every_(push_every == 0 ? 1 : push_every) {}

bool PushSchedule::count_sample() {
  const bool first = tick_count_ == 0;
  ++tick_count_;
  return first || tick_count_ % push_every_ == 0;
}

TimerClock::duration sample_period(std::uint64_t sample_s) {
  // The whole seconds the clock's duration can hold (about 292 years in
  // nanoseconds); converting more would overflow its tick count.
  constexpr auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(TimerClock::duration::max()).count();
  if (sample_s > static_cast<std::uint64_t>(max_seconds)) return TimerClock::duration::max();
  return std::chrono::duration_cast<TimerClock::duration>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(sample_s)));
}

TimerClock::time_point next_deadline(TimerClock::time_point previous, TimerClock::duration period) {
  if (period > TimerClock::duration::zero() && previous > TimerClock::time_point::max() - period)
    return TimerClock::time_point::max();
  return previous + period;
}

SampleTimer::SampleTimer(const asio::any_io_executor& executor, TimerClock::duration period)
    : timer_(executor), period_(period), deadline_(TimerClock::now()) {}

asio::awaitable<bool> SampleTimer::wait() {
  if (stopped_) co_return false;
  // A deadline already passed completes at once, which is how missed ticks
  // are delivered one per wait.
  timer_.expires_at(deadline_);
  std::error_code ignored;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (stopped_) co_return false;
  deadline_ = next_deadline(deadline_, period_);
  co_return true;
}

void SampleTimer::stop() {
  stopped_ = true;
  timer_.cancel();
}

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
        ticks_(strand_, settings_.period),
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
    const TimerClock::time_point deadline = TimerClock::now() + settings_.final_push_limit;
    bool final_push_started = false;
    for (;;) {
      if (!push_in_flight_) {
        if (final_push_started || batcher_.pending() == 0 || TimerClock::now() >= deadline) break;
        start_push();
        final_push_started = true;
      }
      push_ended_.expires_at(deadline);
      std::error_code ended;
      co_await push_ended_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      if (!ended) break;  // the limit has passed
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

namespace {

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
  }
  return "signal";
}

// Completes with the name of the first signal the set catches.
asio::awaitable<std::string> caught_signal(asio::signal_set& signals, int& stop_signal) {
  stop_signal = co_await signals.async_wait(asio::use_awaitable);
  co_return std::string(signal_name(stop_signal));
}

}  // namespace

asio::awaitable<int> run_daemon(std::filesystem::path state_path) {
  const AgentState state = load_state(state_path);
  const auto found = state.modules.find(std::string(MONITORING_MODULE));
  if (found == state.modules.end()) throw Error(std::string(NO_MONITORING_MODULE));
  const ModuleConfig module = found->second;
  const RunSettings settings = derive_run_settings(module);

  log_event(Level::Info, LOG_TARGET, "pelmora-agent run",
            {{"server", display_url(state.server)},
             {"agent", state.agent_id},
             {"sample_s", std::to_string(settings.sample_s)},
             {"push_s", std::to_string(module.push_interval_s)}});

  const auto executor = co_await asio::this_coro::executor;
  const std::unique_ptr<HttpClient> client = build_http_client(executor, module.ingest_url);

  // Caught from here on; one that comes during the priming below ends the
  // loop as soon as it starts. Kept on the heap with the sampler, which keeps
  // this coroutine's frame small.
  struct Running {
    explicit Running(const asio::any_io_executor& executor) : signals(executor, SIGTERM, SIGINT) {}
    asio::signal_set signals;
    int stop_signal = 0;
    MetricsSampler sampler;
  };
  const auto running = std::make_unique<Running>(executor);

  // The reading right after construction falls within the sampler's 200 ms
  // window, so it leaves the CPU state alone; the pause then makes the first
  // kept CPU figure cover about 300 ms.
  static_cast<void>(running->sampler.read_metrics());
  asio::steady_timer settle(executor, SETTLE_PAUSE);
  co_await settle.async_wait(asio::use_awaitable);

  RunLoopSettings loop_settings{module.ingest_url, state.agent_token, settings.push_every,
                                sample_period(settings.sample_s), FINAL_PUSH_LIMIT};
  co_await run_loop(
      *client, [sampler = &running->sampler] { return make_sample(*sampler); }, std::move(loop_settings),
      caught_signal(running->signals, running->stop_signal));
  co_return running->stop_signal;
}

}  // namespace pelmora
