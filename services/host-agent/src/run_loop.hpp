#pragma once

// The `run` command: one sample timer on a fixed grid, a bounded buffer of
// pending samples, and a push after the first sample and after every
// `push_every`-th one. The schedule, the grid arithmetic and the buffer are
// small pure pieces so tests can drive them without waiting for real time.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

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
// plain numbers.
template <typename T>
class PushBatcher {
 public:
  PushBatcher(std::uint64_t push_every, std::size_t capacity) : schedule_(push_every), pending_(capacity) {}

  // Appends one sample (dropping the oldest at the bound); true when the whole
  // buffer is to be pushed now.
  bool add(T sample) {
    pending_.push_back(std::move(sample));
    return schedule_.count_sample();
  }

  // Everything pending, oldest first; unchanged while a push is in flight.
  std::span<const T> batch() { return pending_.view(); }

  // A delivered batch leaves the buffer; a failed one stays for the next push.
  void finish_push(bool delivered) {
    if (delivered) pending_.clear();
  }

  std::size_t pending() const { return pending_.size(); }
  std::uint64_t tick_count() const { return schedule_.tick_count(); }

 private:
  PushSchedule schedule_;
  BoundedBuffer<T> pending_;
};

// The one sample timer of a run: deadlines on the grid T, T + P, T + 2P, …
// from the moment it is made. The first wait returns at once; after a hold-up
// longer than P, each wait returns at once until the grid has caught up, one
// missed tick per wait.
class SampleTimer {
 public:
  SampleTimer(const asio::any_io_executor& executor, TimerClock::duration period);

  // Returns once the current deadline has passed, then moves it on by one
  // period. Never blocks the thread.
  asio::awaitable<void> wait();

  TimerClock::time_point deadline() const { return deadline_; }

 private:
  asio::steady_timer timer_;
  TimerClock::duration period_;
  TimerClock::time_point deadline_;
};

// The `run` command: samples and pushes forever. Returns (throws Error) only
// when start-up fails: the state file cannot be loaded, the manifest has no
// "monitoring" module, or the HTTP client cannot be built.
asio::awaitable<void> run_daemon(std::filesystem::path state_path);

}  // namespace pelmora
