#pragma once

// The `run` command: one sample timer on a fixed grid, a bounded buffer of
// pending samples, and a push after the first sample and after every
// `push_every`-th one. The schedule, the grid arithmetic and the buffer are
// small pure pieces, and the loop is a function of its client, sampler, period
// and stop condition, so tests can drive it without waiting for real time.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "logging.hpp"
#include "sampler.hpp"
#include "state_file.hpp"

namespace pelmora {

// Most samples kept while pushes fail: 24 hours at a 60-second interval.
inline constexpr std::size_t MAX_PENDING_SAMPLES = 1440;
// Between the discarded priming reading and the first tick, so the first kept
// CPU figure covers a short, known span instead of the time since boot.
inline constexpr std::chrono::milliseconds SETTLE_PAUSE{300};

// Settings derived once at start-up from the "monitoring" module.
struct RunSettings {
  std::uint64_t sample_s = 1;    // sample_interval_s, or 1 when it is 0
  std::uint64_t push_every = 1;  // sample ticks per push, at least 1

  bool operator==(const RunSettings&) const = default;
};

// The push period is the largest whole multiple of the sample interval that
// does not exceed the configured push interval, never less than one interval.
RunSettings derive_run_settings(const ModuleConfig& module);

// Counts sample ticks and says after which of them a push is due: the first
// of the run, then every `push_every`-th (samples counted from 1). The count
// is never reset, so a failed push does not move later pushes.
class PushSchedule {
 public:
  explicit PushSchedule(std::uint64_t push_every);

  // Counts one sample; true when a push follows it.
  bool count_sample();
  std::uint64_t tick_count() const { return tick_count_; }

 private:
  std::uint64_t push_every_;
  std::uint64_t tick_count_ = 0;
};

// The sample timer runs on the monotonic clock, so setting the wall clock
// only changes the `sampled_at` stamps, never when a tick falls due.
using TimerClock = std::chrono::steady_clock;

// `sample_s` as a timer period. A stored interval may be as large as
// 2^64 − 1 seconds, far beyond what the clock's nanosecond count holds, so the
// period saturates at the largest duration instead of wrapping.
TimerClock::duration sample_period(std::uint64_t sample_s);

// The deadline after `previous`: always the previous deadline plus the period,
// whether the tick was served on time or late, so the grid never drifts and a
// late loop receives every missed tick. Saturates at the clock's largest time
// point (which the timer treats as never) instead of overflowing.
TimerClock::time_point next_deadline(TimerClock::time_point previous, TimerClock::duration period);

// An oldest-first buffer of at most `capacity` entries in which a new entry at
// the bound silently replaces the oldest. A ring over one vector: appending is
// O(1) and never moves the other entries, and `view` straightens the ring (one
// rotation, only after it has wrapped) so a push can see the whole buffer as
// one contiguous span.
template <typename T>
class BoundedBuffer {
 public:
  explicit BoundedBuffer(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  void push_back(T item) {
    if (items_.size() < capacity_) {
      // Grow in steps but never beyond the bound, so a full buffer holds no
      // spare slots.
      if (items_.size() == items_.capacity())
        items_.reserve(std::min(capacity_, std::max<std::size_t>(16, items_.size() * 2)));
      items_.push_back(std::move(item));
      return;
    }
    items_[oldest_] = std::move(item);
    oldest_ = oldest_ + 1 == capacity_ ? 0 : oldest_ + 1;
  }

  // The entries, oldest first. Valid until the buffer is next changed.
  std::span<const T> view() {
    if (oldest_ != 0) {
      std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(oldest_), items_.end());
      oldest_ = 0;
    }
    return items_;
  }

  // Removes the `count` oldest entries (all of them when there are fewer).
  void drop_oldest(std::size_t count) {
    if (count >= items_.size()) {
      clear();
      return;
    }
    view();
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Keeps the storage: the next batch fills the same slots.
  void clear() {
    items_.clear();
    oldest_ = 0;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::vector<T> items_;
  std::size_t oldest_ = 0;  // index of the oldest entry once the ring is full
};

// The bookkeeping of one run between ticks: the pending buffer and the push
// schedule together. The loop hands it each new sample, pushes `batch()` when
// told to, and reports the outcome; a template so tests can drive it with
// plain numbers. Samples may keep arriving while a push is in flight: the
// push settles only the samples its `batch()` held.
template <typename T>
class PushBatcher {
 public:
  PushBatcher(std::uint64_t push_every, std::size_t capacity) : schedule_(push_every), pending_(capacity) {}

  // Appends one sample (dropping the oldest at the bound); true when the whole
  // buffer is to be pushed now.
  bool add(T sample) {
    pending_.push_back(std::move(sample));
    ++added_;
    return schedule_.count_sample();
  }

  // Everything pending, oldest first: the batch the next `finish_push`
  // settles. Valid until the next `add`.
  std::span<const T> batch() {
    batch_end_ = added_;
    return pending_.view();
  }

  // A delivered batch leaves the buffer, except the samples added since
  // `batch()`; a failed one stays for the next push. Samples of the batch that
  // the bound pushed out meanwhile are gone either way.
  void finish_push(bool delivered) {
    if (!delivered) return;
    const std::uint64_t newer = added_ - batch_end_;
    if (newer >= pending_.size()) return;
    pending_.drop_oldest(pending_.size() - static_cast<std::size_t>(newer));
  }

  std::size_t pending() const { return pending_.size(); }
  std::uint64_t tick_count() const { return schedule_.tick_count(); }

 private:
  PushSchedule schedule_;
  BoundedBuffer<T> pending_;
  std::uint64_t added_ = 0;      // samples added over the whole run
  std::uint64_t batch_end_ = 0;  // `added_` when `batch()` was last taken
};

// The one sample timer of a run: deadlines on the grid T, T + P, T + 2P, …
// from the moment it is made. The first wait returns at once; after a hold-up
// longer than P, each wait returns at once until the grid has caught up, one
// missed tick per wait.
class SampleTimer {
 public:
  SampleTimer(const asio::any_io_executor& executor, TimerClock::duration period);

  // Returns true once the current deadline has passed, then moves it on by
  // one period; false, at once, after `stop`. Never blocks the thread.
  asio::awaitable<bool> wait();
  // Ends the wait in progress and every later one. Call on the timer's executor.
  void stop();

  TimerClock::time_point deadline() const { return deadline_; }

 private:
  asio::steady_timer timer_;
  TimerClock::duration period_;
  TimerClock::time_point deadline_;
  bool stopped_ = false;
};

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

// The `run` command: loads the state, samples and pushes until SIGTERM or
// SIGINT, makes its last push and returns the signal's number, which the
// caller raises again once the process is ready to end, so the process ends
// as the signal would have ended it. Throws Error when start-up fails: the
// state file cannot be loaded, the manifest has no "monitoring" module, or
// the HTTP client cannot be built.
asio::awaitable<int> run_daemon(std::filesystem::path state_path);

}  // namespace pelmora
