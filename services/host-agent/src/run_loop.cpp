#include "run_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "error.hpp"
#include "http_client.hpp"
#include "ingest_push.hpp"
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

asio::awaitable<void> SampleTimer::wait() {
  // A deadline already passed completes at once, which is how missed ticks
  // are delivered one per wait.
  timer_.expires_at(deadline_);
  co_await timer_.async_wait(asio::use_awaitable);
  deadline_ = next_deadline(deadline_, period_);
}

asio::awaitable<void> run_daemon(std::filesystem::path state_path) {
  const AgentState state = load_state(state_path);
  const auto found = state.modules.find(std::string(MONITORING_MODULE));
  if (found == state.modules.end()) throw Error(std::string(NO_MONITORING_MODULE));
  const ModuleConfig module = found->second;
  const RunSettings settings = derive_run_settings(module);

  log_event(Level::Info, LOG_TARGET, "pelmora-agent run",
            {{"server", state.server},
             {"agent", state.agent_id},
             {"sample_s", std::to_string(settings.sample_s)},
             {"push_s", std::to_string(module.push_interval_s)}});

  const auto executor = co_await asio::this_coro::executor;
  const std::unique_ptr<HttpClient> client = build_http_client(executor);

  // The reading right after construction falls within the sampler's 200 ms
  // window, so it leaves the CPU state alone; the pause then makes the first
  // kept CPU figure cover about 300 ms.
  MetricsSampler sampler;
  static_cast<void>(sampler.read_metrics());
  asio::steady_timer settle(executor, SETTLE_PAUSE);
  co_await settle.async_wait(asio::use_awaitable);

  PushBatcher<Sample> batcher(settings.push_every, MAX_PENDING_SAMPLES);
  SampleTimer ticks(executor, sample_period(settings.sample_s));
  for (;;) {
    co_await ticks.wait();
    if (!batcher.add(make_sample(sampler))) continue;

    // Awaited in place: no tick is served while the push is in flight, and
    // the timer catches up on the missed ones afterwards.
    const PushResult result =
        co_await push_samples(*client, module.ingest_url, state.agent_token, batcher.batch());
    batcher.finish_push(result.ok());
    if (!result.ok()) {
      log_event(Level::Warn, LOG_TARGET, "push fehlgeschlagen — wird gepuffert",
                {{"error", *result.failure}, {"pending", std::to_string(batcher.pending())}});
    }
  }
}

}  // namespace pelmora
