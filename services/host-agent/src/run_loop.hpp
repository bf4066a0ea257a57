#pragma once

// The sampling and pushing of `run`: one sample timer on a fixed grid, a
// bounded buffer of pending samples, and a push after the first sample and
// after every `push_every`-th one. The loop is a function of its client,
// sampler, clock, settings and stop condition, so tests can drive it without
// the network or the system's clocks.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "http_client.hpp"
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
  // The grid and the stop's time limit run on its monotonic clock.
  Clock clock;
};

// Takes one reading and stamps it; the program's reads the live system.
using SampleSource = std::function<Sample()>;
// Receives the loop's log events; the program's writes them with LOG_TARGET.
using RunEventLog =
    std::function<void(Level, std::string_view message, std::initializer_list<LogField> fields)>;
void log_run_event(Level level, std::string_view message, std::initializer_list<LogField> fields);

// The outcome of the pushes that ended after the stop was asked for.
struct RunSummary {
  std::size_t delivered = 0;  // samples the server took after the stop
  std::size_t dropped = 0;    // samples still pending when the loop ended
};

// The sampling and pushing of `run`, until `stop_when` completes (its result
// is the reason shown in the stop event; an exception counts as a stop too).
// Sampling keeps to the timer's grid while a push is in flight; at most one
// push is in flight, it carries what was pending when it started, and a push
// that falls due meanwhile starts as soon as that one ends. On stop: no more
// samples, the push in flight (if any) is awaited, then one last push of what
// is still pending, all within `final_push_limit`; one event says how many
// samples were delivered and dropped. A push still in flight when this
// returns is abandoned: `client` must stay alive until the executor's work
// has run out, or be destroyed (which cancels it).
asio::awaitable<RunSummary> run_loop(HttpClient& client, SampleSource take_sample, RunLoopSettings settings,
                                     asio::awaitable<std::string> stop_when, RunEventLog log = log_run_event);

}  // namespace pelmora
