#include "run_loop.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "http_client.hpp"
#include "ingest_push.hpp"
#include "logging.hpp"
#include "pending_file.hpp"
#include "sample_json.hpp"
#include "state_file.hpp"

// GCC 12 takes the frame's own operator delete for a mismatched release where
// it inlines the allocation of a coroutine frame by Asio's recycling
// allocator (as in run_command.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pelmora {

void log_run_event(Level level, std::string_view message, std::initializer_list<LogField> fields) {
  log_event(level, LOG_TARGET, message, fields);
}

namespace {

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// One push with its own copies of the URL and the token, so new settings may
// replace the loop's while it is in flight.
asio::awaitable<PushResult> push_copy(HttpClient& client, std::string ingest_url, std::string agent_token,
                                      std::string body) {
  co_return co_await push_samples(client, ingest_url, agent_token, std::move(body));
}

}  // namespace

// Everything one run shares between its sampling, its pushes, its stop and
// its reloads. It lives on one strand, so nothing is locked; pushes and the
// stop hold it by shared_ptr because they may end after the sampling has.
struct RunLoop::Core : std::enable_shared_from_this<RunLoop::Core> {
  Core(const asio::any_io_executor& executor, HttpClient& client, MetricsSource read_metrics,
       RunLoopSettings settings, RunEventLog log, RunLoopHooks hooks)
      : client_(client),
        read_metrics_(std::move(read_metrics)),
        settings_(std::move(settings)),
        log_(std::move(log)),
        hooks_(std::move(hooks)),
        strand_(asio::make_strand(executor)),
        batcher_(settings_.push_every, MAX_PENDING_SAMPLES),
        ticks_(strand_, settings_.period, settings_.clock),
        push_ended_(strand_) {}

  asio::awaitable<RunSummary> run() {
    if (!settings_.pending_path.empty()) read_back_pending();
    if (hooks_.started) hooks_.started();
    while (co_await ticks_.wait()) {
      Sample sample = take_sample();
      if (hooks_.sampled) hooks_.sampled(sample);
      const bool due = batcher_.add(std::move(sample));
      // While the server is away each sample is kept as soon as it is taken.
      if (at_risk_) store_pending();
      if (!due) continue;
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

    // What the last push did not deliver waits in the file for the next start.
    if (batcher_.pending() > 0) store_pending();
    const std::size_t kept = kept_in_file();
    RunSummary summary{delivered_after_stop_, batcher_.pending() - kept, kept};
    log_(summary.dropped == 0 ? Level::Info : Level::Warn, "pelmora-agent stop",
         {{"signal", stop_reason_},
          {"delivered", std::to_string(summary.delivered)},
          {"dropped", std::to_string(summary.dropped)},
          {"kept", std::to_string(summary.kept)}});
    co_return summary;
  }

  // The reading of the tick just served. The clocks are read around the
  // wall clock, so the time the tick is late by is the one the wall clock
  // was read at.
  Sample take_sample() {
    const Clock& clock = settings_.clock;
    const TimerClock::duration late_when_served = clock.monotonic() - ticks_.served();
    Sample sample;
    sample.metrics = read_metrics_();
    const TimerClock::time_point before = clock.monotonic();
    const WallClock::time_point wall = clock.wall();
    const TimerClock::time_point after = clock.monotonic();
    const TimerClock::duration late_now = (before - ticks_.served()) + (after - before) / 2;
    sample.sampled_at = tick_stamp(wall, late_now, late_when_served, ticks_.period());
    return sample;
  }

  void request_stop(std::string reason) {
    if (stopping_) return;
    stopping_ = true;
    stop_reason_ = std::move(reason);
    if (hooks_.stopping) hooks_.stopping();
    ticks_.stop();
  }

  void apply(RunLoopSettings settings) {
    if (stopping_) return;
    settings_.ingest_url = std::move(settings.ingest_url);
    settings_.agent_token = std::move(settings.agent_token);
    settings_.push_every = settings.push_every;
    settings_.period = settings.period;
    batcher_.set_push_every(settings_.push_every);
    ticks_.set_period(settings_.period);
  }

  void start_push() {
    push_in_flight_ = true;
    push_owed_ = false;
    // The body is built now, from what is pending now: samples taken while
    // the push is in flight wait for the next one.
    const auto batch = batcher_.batch();
    const std::size_t count = batch.size();
    const std::uint64_t through = batcher_.batch_end();
    asio::co_spawn(
        strand_, push_copy(client_, settings_.ingest_url, settings_.agent_token, ingest_batch_json(batch)),
        [self = shared_from_this(), count, through](const std::exception_ptr& failure, PushResult result) {
          if (failure) result = PushResult::failed(describe(failure));
          self->push_ended(count, through, std::move(result));
        });
  }

  void push_ended(std::size_t count, std::uint64_t through, PushResult result) {
    push_in_flight_ = false;
    batcher_.finish_push(result.ok());
    if (result.ok()) {
      if (stopping_) delivered_after_stop_ += count;
      // Out of the file before the next push starts.
      at_risk_ = false;
      if (pending_file_ && pending_file_->holds_samples())
        report_write(pending_file_->delivered(through, batcher_.view(), batcher_.added()));
    } else {
      log_(Level::Warn, "push fehlgeschlagen — wird gepuffert",
           {{"error", *result.failure}, {"pending", std::to_string(batcher_.pending())}});
      at_risk_ = true;
      store_pending();
    }
    if (hooks_.pushed) hooks_.pushed(result, batcher_.pending());
    push_ended_.cancel();
    if (push_owed_ && !stopping_) start_push();
  }

  // Before the first tick: what an earlier run left pending goes first, in
  // the order it was taken.
  void read_back_pending() {
    pending_file_.emplace(settings_.pending_path, MAX_PENDING_SAMPLES);
    PendingFile::ReadBack back = pending_file_->read_back();
    const std::string file = display_path(pending_file_->path());
    if (back.error)
      log_(Level::Warn, "Puffer-Datei nicht lesbar — ohne sie weiter",
           {{"file", file}, {"error", *back.error}});
    if (back.damage)
      log_(Level::Warn, "Puffer-Datei beschädigt — Unlesbares beiseitegelegt",
           {{"file", file},
            {"aside", display_path(pending_file_->set_aside_path())},
            {"kept", std::to_string(back.samples.size())},
            {"error", *back.damage}});
    if (back.samples.empty()) return;
    const std::size_t count = back.samples.size();
    for (Sample& sample : back.samples) batcher_.restore(std::move(sample));
    at_risk_ = true;
    log_(Level::Info, "gepufferte Samples übernommen", {{"file", file}, {"pending", std::to_string(count)}});
  }

  // Every pending sample into the file; a failure leaves them in memory.
  void store_pending() {
    if (pending_file_) report_write(pending_file_->store(batcher_.view(), batcher_.added()));
  }

  // One line for the first failure of a series: a full disk stays full.
  void report_write(const PendingFile::WriteOutcome& outcome) {
    if (!outcome.first_failure) return;
    log_(Level::Warn, "Puffer-Datei nicht schreibbar — Samples bleiben im Speicher",
         {{"file", display_path(pending_file_->path())},
          {"error", *outcome.error},
          {"pending", std::to_string(batcher_.pending())}});
  }

  // The pending samples that are in the file.
  std::size_t kept_in_file() const {
    if (!pending_file_ || batcher_.pending() == 0) return 0;
    const std::uint64_t first = batcher_.added() - batcher_.pending() + 1;
    const std::uint64_t stored = pending_file_->stored_through();
    return stored < first
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(stored - first + 1, batcher_.pending()));
  }

  HttpClient& client_;
  MetricsSource read_metrics_;
  RunLoopSettings settings_;
  RunEventLog log_;
  RunLoopHooks hooks_;
  asio::strand<asio::any_io_executor> strand_;
  PushBatcher<Sample> batcher_;
  SampleTimer ticks_;
  asio::steady_timer push_ended_;  // cancelled when a push ends, to wake the stop
  std::optional<PendingFile> pending_file_;
  bool at_risk_ = false;  // the last push failed, or samples were read back: keep each new one
  bool push_in_flight_ = false;
  bool push_owed_ = false;
  bool stopping_ = false;
  std::string stop_reason_;
  std::size_t delivered_after_stop_ = 0;
};

RunLoop::RunLoop(const asio::any_io_executor& executor, HttpClient& client, MetricsSource read_metrics,
                 RunLoopSettings settings, RunEventLog log, RunLoopHooks hooks)
    : core_(std::make_shared<Core>(executor, client, std::move(read_metrics), std::move(settings),
                                   std::move(log), std::move(hooks))) {}

RunLoop::~RunLoop() = default;

asio::awaitable<RunSummary> RunLoop::run() {
  // The executor may be a pool of threads: sampling, pushes, the stop and
  // reloads take turns on one strand.
  co_return co_await asio::co_spawn(core_->strand_, core_->run(), asio::use_awaitable);
}

void RunLoop::stop(std::string reason) {
  asio::dispatch(core_->strand_, [core = core_, reason = std::move(reason)]() mutable {
    core->request_stop(std::move(reason));
  });
}

void RunLoop::reload(RunLoopSettings settings) {
  asio::dispatch(core_->strand_, [core = core_, settings = std::move(settings)]() mutable {
    core->apply(std::move(settings));
  });
}

asio::awaitable<RunSummary> run_loop(HttpClient& client, MetricsSource read_metrics, RunLoopSettings settings,
                                     asio::awaitable<std::string> stop_when, RunEventLog log) {
  RunLoop loop(co_await asio::this_coro::executor, client, std::move(read_metrics), std::move(settings),
               std::move(log));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(stop_when),
                 [&loop](const std::exception_ptr& failure, std::string reason) {
                   loop.stop(failure ? std::string("error") : std::move(reason));
                 });
  co_return co_await loop.run();
}

}  // namespace pelmora
