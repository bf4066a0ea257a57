#pragma once

// The sampling and pushing of `run`: one sample timer on a fixed grid, a
// bounded buffer of pending samples, and a push after the first sample and
// after every `push_every`-th one. The loop is made of its client, sampler,
// clock and settings, and is stopped and given new settings from outside, so
// tests can drive it without the network or the system's clocks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "http_client.hpp"
#include "ingest_push.hpp"
#include "logging.hpp"
#include "push_schedule.hpp"
#include "sample_timer.hpp"
#include "sampler.hpp"

namespace pelmora {

// After a stop is asked for, the last push of what is pending must end
// within this time; whatever it has not delivered by then is dropped.
inline constexpr std::chrono::seconds FINAL_PUSH_LIMIT{5};

// What the loop needs besides the client and the sampler.
struct RunLoopSettings {
  std::string ingest_url;
  std::string agent_token;
  std::uint64_t push_every = 1;
  // The sample timer's period: `sample_period(sample_s)` in the program,
  // a few milliseconds in tests.
  TimerClock::duration period = std::chrono::seconds(1);
  TimerClock::duration final_push_limit = FINAL_PUSH_LIMIT;
  // The grid and the stop's time limit run on its monotonic clock; the
  // stamps come from its wall clock.
  Clock clock;
  // Where the samples at risk are kept across restarts (see pending_file.hpp);
  // empty for none. A reload keeps the first run's file.
  std::filesystem::path pending_path;
};

// Takes one reading; the program's reads the live system.
using MetricsSource = std::function<HostMetrics()>;
// Receives the loop's log events; the program's writes them with LOG_TARGET.
using RunEventLog =
    std::function<void(Level, std::string_view message, std::initializer_list<LogField> fields)>;
void log_run_event(Level level, std::string_view message, std::initializer_list<LogField> fields);

// Where others hear of the loop's progress (a service manager's keep-alive
// and status, say). Each is optional and is called on the loop's strand, so
// it must not block.
struct RunLoopHooks {
  std::function<void()> started;               // the loop runs; the first tick is due
  std::function<void(const Sample&)> sampled;  // a tick was served, its sample is pending
  std::function<void(const PushResult&, std::size_t pending)> pushed;  // a push ended
  std::function<void()> stopping;                                      // the stop began: no more samples
};

// The outcome of the pushes that ended after the stop was asked for.
struct RunSummary {
  std::size_t delivered = 0;  // samples the server took after the stop
  std::size_t dropped = 0;    // samples still pending when the loop ended, and not kept
  std::size_t kept = 0;       // samples still pending and kept in the pending file
};

// The sampling and pushing of `run`. Sampling keeps to the timer's grid while
// a push is in flight; at most one push is in flight, it carries what was
// pending when it started, and a push that falls due meanwhile starts as soon
// as that one ends. Each sample is stamped as `tick_stamp` says.
class RunLoop {
 public:
  RunLoop(const asio::any_io_executor& executor, HttpClient& client, MetricsSource read_metrics,
          RunLoopSettings settings, RunEventLog log = log_run_event, RunLoopHooks hooks = {});
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Samples and pushes until `stop`. Then: no more samples, the push in
  // flight (if any) is awaited, then one last push of what is still pending,
  // all within `final_push_limit`; one event says how many samples were
  // delivered and dropped. A push still in flight when this returns is
  // abandoned: `client` must stay alive until the executor's work has run
  // out, or be destroyed (which cancels it). Call once.
  asio::awaitable<RunSummary> run();

  // Asks for the stop; `reason` is shown in the stop event. Only the first
  // call counts. Safe from any thread.
  void stop(std::string reason);

  // New settings from the next push on: its URL and token, its push interval
  // (see PushSchedule::set_push_every) and its sample period (see
  // SampleTimer::set_period). The pending samples stay and go out with it;
  // the clock and the stop's time limit stay as they were. Nothing changes
  // once the stop was asked for. Safe from any thread.
  void reload(RunLoopSettings settings);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The loop until `stop_when` completes (its result is the stop's reason; an
// exception counts as a stop with the reason "error").
asio::awaitable<RunSummary> run_loop(HttpClient& client, MetricsSource read_metrics, RunLoopSettings settings,
                                     asio::awaitable<std::string> stop_when, RunEventLog log = log_run_event);

}  // namespace pelmora
