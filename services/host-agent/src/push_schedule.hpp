#pragma once

// When `run` pushes and what it keeps meanwhile: the settings derived from the
// "monitoring" module, the count of sample ticks that says after which a push
// is due, and the bounded oldest-first buffer of pending samples. Small pure
// pieces, templates over the entry type so tests drive them with numbers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "state_file.hpp"

namespace pelmora {

// Most samples kept while pushes fail: 24 hours at a 60-second interval.
inline constexpr std::size_t MAX_PENDING_SAMPLES = 1440;

// Settings derived from the "monitoring" module.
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
  // A new push interval: from the next sample on, a push follows every
  // `push_every`-th sample counted from now. The same value changes nothing,
  // so the pushes keep their places.
  void set_push_every(std::uint64_t push_every);
  std::uint64_t tick_count() const { return tick_count_; }

 private:
  std::uint64_t push_every_;
  std::uint64_t tick_count_ = 0;
  std::uint64_t counted_from_ = 0;  // `tick_count_` when the interval last changed
};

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
// told to, and reports the outcome. Samples may keep arriving while a push is
// in flight: the push settles only the samples its `batch()` held.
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

  // Puts a sample kept from an earlier run (read back from the pending
  // file) at the end of the buffer; it is pending but no tick of this run.
  void restore(T sample) {
    pending_.push_back(std::move(sample));
    ++added_;
  }

  // Everything pending, oldest first: the batch the next `finish_push`
  // settles. Valid until the next `add`.
  std::span<const T> batch() {
    batch_end_ = added_;
    return pending_.view();
  }

  // Everything pending, oldest first, without starting a batch. Valid until
  // the next `add`.
  std::span<const T> view() { return pending_.view(); }

  // A delivered batch leaves the buffer, except the samples added since
  // `batch()`; a failed one stays for the next push. Samples of the batch that
  // the bound pushed out meanwhile are gone either way.
  void finish_push(bool delivered) {
    if (!delivered) return;
    const std::uint64_t newer = added_ - batch_end_;
    if (newer >= pending_.size()) return;
    pending_.drop_oldest(pending_.size() - static_cast<std::size_t>(newer));
  }

  // The pending samples stay; see PushSchedule::set_push_every.
  void set_push_every(std::uint64_t push_every) { schedule_.set_push_every(push_every); }

  std::size_t pending() const { return pending_.size(); }
  std::uint64_t tick_count() const { return schedule_.tick_count(); }
  // The samples added over the run, restored ones included: the number of
  // the newest pending sample when samples are counted from 1.
  std::uint64_t added() const { return added_; }
  // `added()` when the last batch was taken: the newest sample it carried.
  std::uint64_t batch_end() const { return batch_end_; }

 private:
  PushSchedule schedule_;
  BoundedBuffer<T> pending_;
  std::uint64_t added_ = 0;      // samples added over the whole run
  std::uint64_t batch_end_ = 0;  // `added_` when `batch()` was last taken
};

}  // namespace pelmora
