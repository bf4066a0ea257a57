#include "run_command.hpp"

#include <signal.h>

#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "http_client.hpp"
#include "logging.hpp"
#include "push_schedule.hpp"
#include "run_loop.hpp"
#include "sample_timer.hpp"
#include "sampler.hpp"
#include "state_file.hpp"

namespace pelmora {

namespace {

constexpr std::string_view MONITORING_MODULE = "monitoring";
constexpr std::string_view NO_MONITORING_MODULE = "Kein Monitoring-Modul im Manifest — nichts zu tun.";

// Between the discarded priming reading and the first tick, so the first kept
// CPU figure covers a short, known span instead of the time since boot.
constexpr std::chrono::milliseconds SETTLE_PAUSE{300};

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

  RunLoopSettings loop_settings;
  loop_settings.ingest_url = module.ingest_url;
  loop_settings.agent_token = state.agent_token;
  loop_settings.push_every = settings.push_every;
  loop_settings.period = sample_period(settings.sample_s);
  co_await run_loop(
      *client, [sampler = &running->sampler] { return make_sample(*sampler); }, std::move(loop_settings),
      caught_signal(running->signals, running->stop_signal));
  co_return running->stop_signal;
}

}  // namespace pelmora
