#include "run_command.hpp"

#include <signal.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "error.hpp"
#include "host_root.hpp"
#include "logging.hpp"
#include "pending_file.hpp"
#include "sampler.hpp"
#include "service_notify.hpp"

// Where GCC 12 inlines the allocation of a coroutine frame by Asio's
// recycling allocator into a coroutine's start, it takes the frame's own
// operator delete (which hands the block back to that allocator) for a
// mismatched release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pelmora {

namespace {

constexpr std::string_view MONITORING_MODULE = "monitoring";
constexpr std::string_view NO_MONITORING_MODULE = "Kein Monitoring-Modul im Manifest — nichts zu tun.";
constexpr std::string_view STATE_RELOADED = "Agent-State neu geladen";
constexpr std::string_view STATE_NOT_RELOADED = "Agent-State nicht neu geladen — bisheriger Stand bleibt";

// Between the discarded priming reading and the first tick, so the first kept
// CPU figure covers a short, known span instead of the time since boot.
constexpr std::chrono::milliseconds SETTLE_PAUSE{300};

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

// The start event and the reload event carry the same fields.
void log_state_event(const RunEventLog& log, std::string_view message, const RunState& run) {
  log(Level::Info, message,
      {{"server", display_url(run.state.server)},
       {"agent", run.state.agent_id},
       {"sample_s", std::to_string(run.settings.sample_s)},
       {"push_s", std::to_string(run.module.push_interval_s)}});
}

RunLoopSettings loop_settings(const RunState& run, const RunParts& parts) {
  RunLoopSettings settings;
  settings.ingest_url = run.module.ingest_url;
  settings.agent_token = run.state.agent_token;
  settings.push_every = run.settings.push_every;
  settings.period = parts.period_of(run.settings.sample_s);
  settings.final_push_limit = parts.final_push_limit;
  settings.clock = parts.clock;
  settings.pending_path = parts.pending_path;
  return settings;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    if (category == std::system_category() || category == std::generic_category())
      return os_error_text(error.code().value());
    return error.what();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// What the signal watcher of one run found.
struct SignalWatch {
  bool over = false;
  int stop_signal = 0;
  std::optional<std::string> failure;  // why waiting for a signal failed
};

void reload_state(const std::filesystem::path& state_path, RunLoop& loop, const RunParts& parts) {
  if (parts.reload_begun) parts.reload_begun();
  bool reloaded = false;
  try {
    const RunState next = load_run_state(state_path);
    loop.reload(loop_settings(next, parts));
    log_state_event(parts.log, STATE_RELOADED, next);
    reloaded = true;
  } catch (const Error& error) {
    parts.log(Level::Warn, STATE_NOT_RELOADED, {{"error", error.message()}});
  } catch (const std::exception& error) {
    parts.log(Level::Warn, STATE_NOT_RELOADED, {{"error", error.what()}});
  }
  if (parts.reload_ended) parts.reload_ended(reloaded);
}

// Acts on each signal until the run is over: the first SIGTERM or SIGINT
// stops the loop (and gives the next one its default action back), SIGHUP
// reloads the state; a failed wait stops the loop too.
asio::awaitable<void> watch_signals(SignalWatch& watch, const std::filesystem::path& state_path,
                                    RunLoop& loop, const RunParts& parts) {
  for (;;) {
    int signal = 0;
    try {
      signal = co_await parts.signals->next();
    } catch (...) {
      if (watch.over) co_return;
      watch.failure = failure_text(std::current_exception());
      loop.stop("error");
      co_return;
    }
    if (watch.over) co_return;
    if (signal == SIGHUP) {
      if (watch.stop_signal == 0) reload_state(state_path, loop, parts);
      continue;
    }
    if (watch.stop_signal != 0) continue;
    watch.stop_signal = signal;
    // Before the stop, so a second signal that follows what the stop does
    // finds the default action in place.
    parts.signals->restore_stop_defaults();
    loop.stop(std::string(signal_name(signal)));
  }
}

// serve_run on a strand of `pool`, shared with its signal watcher.
asio::awaitable<int> serve_on_strand(asio::any_io_executor pool, std::filesystem::path state_path,
                                     RunState start, RunParts parts) {
  const auto strand = co_await asio::this_coro::executor;
  RunLoop loop(pool, *parts.client, parts.read_metrics, loop_settings(start, parts), parts.log, parts.hooks);
  SignalWatch watch;
  bool watching = true;
  asio::steady_timer watcher_ended(strand, TimerClock::time_point::max());
  asio::co_spawn(strand, watch_signals(watch, state_path, loop, parts), [&](const std::exception_ptr&) {
    watching = false;
    watcher_ended.cancel();
  });
  // The watcher holds references into this frame: it must have ended before
  // the frame does, however the loop ended.
  std::exception_ptr loop_failure;
  try {
    co_await loop.run();
  } catch (...) {
    loop_failure = std::current_exception();
  }
  watch.over = true;
  parts.signals->cancel();
  while (watching) {
    std::error_code ignored;
    co_await watcher_ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (loop_failure) std::rethrow_exception(loop_failure);
  if (watch.failure) throw Error(*watch.failure);
  co_return watch.stop_signal;
}

// The program's signals, caught by Asio.
class CaughtSignals : public RunSignals {
 public:
  explicit CaughtSignals(const asio::any_io_executor& executor) : set_(executor, SIGTERM, SIGINT, SIGHUP) {}

  asio::awaitable<int> next() override { co_return co_await set_.async_wait(asio::use_awaitable); }
  void restore_stop_defaults() override {
    // Asio gives a signal its default action back when no set holds it.
    std::error_code ignored;
    set_.remove(SIGTERM, ignored);
    set_.remove(SIGINT, ignored);
  }
  void cancel() override { set_.cancel(); }

 private:
  asio::signal_set set_;
};

}  // namespace

RunState load_run_state(const std::filesystem::path& state_path) {
  RunState run;
  run.state = load_state(state_path);
  const auto found = run.state.modules.find(std::string(MONITORING_MODULE));
  if (found == run.state.modules.end()) throw Error(std::string(NO_MONITORING_MODULE));
  run.module = found->second;
  run.settings = derive_run_settings(run.module);
  return run;
}

asio::awaitable<int> serve_run(std::filesystem::path state_path, RunState start, RunParts parts) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(executor),
      serve_on_strand(executor, std::move(state_path), std::move(start), std::move(parts)),
      asio::use_awaitable);
}

asio::awaitable<int> run_daemon(std::filesystem::path state_path, EnvironmentLookup environment,
                                RunSystem system) {
  RunState start = load_run_state(state_path);
  log_state_event(system.log, "pelmora-agent run", start);

  const auto executor = co_await asio::this_coro::executor;
  const std::unique_ptr<HttpClient> client =
      build_http_client(executor, start.module.ingest_url, environment);

  // Caught from here on; one that comes during the priming below is acted
  // on as soon as the loop starts. Kept on the heap with the sampler, which
  // keeps this coroutine's frame small.
  struct Resources {
    Resources(const asio::any_io_executor& executor, const EnvironmentLookup& environment,
              const RunSystem& system)
        : sampler(sampler_system(environment, system.clock)) {
      if (system.signals == nullptr) caught.emplace(executor);
    }
    static SamplerSystem sampler_system(const EnvironmentLookup& environment, const Clock& clock) {
      SamplerSystem sampler = host_sampler_system(host_root_from_environment(environment));
      sampler.monotonic_now = clock.monotonic;
      return sampler;
    }
    std::optional<CaughtSignals> caught;
    MetricsSampler sampler;
  };
  const auto resources = std::make_unique<Resources>(executor, environment, system);

  // The reading right after construction falls within the sampler's 200 ms
  // window, so it leaves the CPU state alone; the pause then makes the first
  // kept CPU figure cover about 300 ms.
  static_cast<void>(resources->sampler.read_metrics());
  asio::steady_timer settle(executor, SETTLE_PAUSE);
  co_await settle.async_wait(asio::use_awaitable);

  RunParts parts;
  parts.client = client.get();
  const auto runtime_directory = environment(RUNTIME_DIRECTORY_ENV);
  parts.pending_path = pending_path(
      state_path, runtime_directory ? std::optional<std::string_view>(*runtime_directory) : std::nullopt);
  parts.read_metrics = [sampler = &resources->sampler] { return sampler->read_metrics(); };
  parts.signals = resources->caught ? &*resources->caught : system.signals;
  parts.clock = system.clock;
  parts.period_of = std::move(system.period_of);
  parts.log = std::move(system.log);
  const auto reporter =
      std::make_shared<ServiceReporter>(ServiceNotifier::from_environment(environment),
                                        watchdog_interval_from_environment(environment), parts.clock);
  report_to_service_manager(parts, reporter);
  reporter->start_keep_alive(executor);
  co_return co_await serve_run(std::move(state_path), std::move(start), std::move(parts));
}

void report_to_service_manager(RunParts& parts, const std::shared_ptr<ServiceReporter>& reporter) {
  parts.hooks.started = [reporter] { reporter->started(); };
  parts.hooks.sampled = [reporter](const Sample&) { reporter->sampled(); };
  parts.hooks.pushed = [reporter](const PushResult& result, std::size_t pending) {
    reporter->pushed(result.ok(), pending);
  };
  parts.hooks.stopping = [reporter] { reporter->stopping(); };
  parts.reload_begun = [reporter] { reporter->reload_begun(); };
  parts.reload_ended = [reporter](bool) { reporter->reload_ended(); };
  // Every settings the loop is given pass through here, so the reporter
  // always knows the sample period the watchdog's patience depends on.
  parts.period_of = [reporter, period_of = std::move(parts.period_of)](std::uint64_t sample_s) {
    const TimerClock::duration period = period_of(sample_s);
    reporter->set_period(period);
    return period;
  };
}

}  // namespace pelmora
