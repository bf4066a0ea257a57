#pragma once

// The `run` command: the state file, the HTTP client and the signals around
// the run loop. SIGTERM and SIGINT stop it after one last push; a second one
// during that push ends the process at once. SIGHUP reads the state file
// again and hands its settings to the loop.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "clock.hpp"
#include "environment.hpp"
#include "http_client.hpp"
#include "push_schedule.hpp"
#include "run_loop.hpp"
#include "sample_timer.hpp"
#include "service_notify.hpp"
#include "state_file.hpp"

namespace pelmora {

// What `run` takes from the state file.
struct RunState {
  AgentState state;
  ModuleConfig module;  // the one named "monitoring"
  RunSettings settings;
};

// Loads the state file and finds its "monitoring" module. Throws the Error of
// `load_state`, or "Kein Monitoring-Modul im Manifest — nichts zu tun.".
RunState load_run_state(const std::filesystem::path& state_path);

// The signals `run` acts on. Abstract so tests can send signals and make the
// wait fail; the program's catches SIGTERM, SIGINT and SIGHUP.
class RunSignals {
 public:
  virtual ~RunSignals() = default;
  // The next signal caught; throws std::system_error when waiting fails, and
  // with asio::error::operation_aborted after `cancel`.
  virtual asio::awaitable<int> next() = 0;
  // From now on SIGTERM and SIGINT end the process at once by their default
  // action, whatever the process is doing.
  virtual void restore_stop_defaults() = 0;
  // Ends the wait under way.
  virtual void cancel() = 0;
};

// What `run` works with besides the state file; tests give stand-ins.
struct RunParts {
  HttpClient* client = nullptr;
  MetricsSource read_metrics;
  RunSignals* signals = nullptr;
  Clock clock{};
  RunEventLog log = log_run_event;
  // The timer period of a `sample_s`: `sample_period` in the program, a
  // shorter one in tests.
  std::function<TimerClock::duration(std::uint64_t sample_s)> period_of = sample_period;
  TimerClock::duration final_push_limit = FINAL_PUSH_LIMIT;
  // The pending file (see pending_file.hpp); empty for none.
  std::filesystem::path pending_path;
  RunLoopHooks hooks{};
  // Around each reading of the state file on SIGHUP; `reloaded` says
  // whether the new state was taken.
  std::function<void()> reload_begun;
  std::function<void(bool reloaded)> reload_ended;
};

// The loop of `run` from a loaded state on, until SIGTERM or SIGINT: returns
// the signal's number once the loop has ended. SIGHUP loads `state_path`
// again: its token, ingest URL and intervals take effect from the next push,
// and one INFO event with the fields of the start event says so; a state that
// cannot be loaded changes nothing and is reported as one WARN event with the
// load error's message. Throws Error, once the loop has ended, when waiting
// for a signal failed.
asio::awaitable<int> serve_run(std::filesystem::path state_path, RunState start, RunParts parts);

// Feeds `reporter` from the run's hooks: readiness, each tick and push, the
// stop, reloads, and the sample period of every settings the loop is given.
// Hooks already in `parts` are replaced.
void report_to_service_manager(RunParts& parts, const std::shared_ptr<ServiceReporter>& reporter);

// What `run` takes from the process besides the state file and the
// environment: the program's own by default; tests step the clock, send the
// signals, shorten the sample period and collect the events.
struct RunSystem {
  // The loop's and the service reporter's clocks, and the sampler's: its
  // 200 ms rule and the time limit of its statvfs calls.
  Clock clock{};
  // Empty for SIGTERM, SIGINT and SIGHUP caught by the process.
  RunSignals* signals = nullptr;
  std::function<TimerClock::duration(std::uint64_t sample_s)> period_of = sample_period;
  RunEventLog log = log_run_event;
};

// The `run` command: loads the state, samples and pushes until SIGTERM or
// SIGINT, makes its last push and returns the signal's number, which the
// caller raises again once the process is ready to end, so the process ends
// as the signal would have ended it. Throws Error when start-up fails: the
// state file cannot be loaded, the manifest has no "monitoring" module, or
// the HTTP client cannot be built; and when waiting for a signal fails.
// `environment` gives the host root, the runtime directory, the service
// manager's socket and watchdog, and the HTTP client's proxies and trust store.
asio::awaitable<int> run_daemon(std::filesystem::path state_path, EnvironmentLookup environment,
                                RunSystem system = {});

}  // namespace pelmora
