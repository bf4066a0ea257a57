#pragma once

// The fakes that stand in for the agent's seams in tests, one per seam.

#include <chrono>
#include <mutex>

#include "clock.hpp"

namespace pelmora::test {

// A Clock that runs with the system's monotonic clock from where it was made,
// so timers waiting on it still end, and moves on further only when told:
// `advance` moves both clocks at once, as a hold-up would but without waiting
// for it; `step_wall` sets the wall clock forward or back on its own, as an
// operator or a time daemon would. Advance between the waits of the code under
// test (from inside a reading, say): a wait already under way ends on the
// system's time. Safe to read and move from any thread.
class FakeClock {
 public:
  explicit FakeClock(WallClock::time_point wall_start = WallClock::time_point{},
                     MonotonicClock::time_point monotonic_start = MonotonicClock::time_point{})
      : monotonic_start_(monotonic_start), wall_start_(wall_start), real_start_(MonotonicClock::now()) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The seam, reading this clock; the clock must outlive it.
  Clock clock() {
    return Clock{[this] { return monotonic(); }, [this] { return wall(); }};
  }

  MonotonicClock::time_point monotonic() const {
    const std::lock_guard lock(mutex_);
    return monotonic_start_ + advanced_ + (MonotonicClock::now() - real_start_);
  }
  WallClock::time_point wall() const {
    const std::lock_guard lock(mutex_);
    return wall_start_ + wall_stepped_ +
           std::chrono::duration_cast<WallClock::duration>(advanced_ + (MonotonicClock::now() - real_start_));
  }

  void advance(MonotonicClock::duration by) {
    const std::lock_guard lock(mutex_);
    advanced_ += by;
  }
  void step_wall(WallClock::duration by) {
    const std::lock_guard lock(mutex_);
    wall_stepped_ += by;
  }

 private:
  mutable std::mutex mutex_;
  MonotonicClock::time_point monotonic_start_;
  WallClock::time_point wall_start_;
  MonotonicClock::time_point real_start_;
  MonotonicClock::duration advanced_{};
  WallClock::duration wall_stepped_{};
};

}  // namespace pelmora::test
