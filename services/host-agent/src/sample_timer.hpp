#pragma once

// The one timer of `run`: deadlines on a fixed grid of the monotonic clock,
// and the grid arithmetic beneath it, pure and saturating.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "clock.hpp"

namespace pelmora {

// The sample timer runs on the monotonic clock, so setting the wall clock
// only changes the `sampled_at` stamps, never when a tick falls due.
using TimerClock = MonotonicClock;

// `sample_s` as a timer period. A stored interval may be as large as
// 2^64 − 1 seconds, far beyond what the clock's nanosecond count holds, so the
// period saturates at the largest duration instead of wrapping.
TimerClock::duration sample_period(std::uint64_t sample_s);

// The deadline after `previous`: always the previous deadline plus the period,
// whether the tick was served on time or late, so the grid never drifts and a
// late loop receives every missed tick. Saturates at the clock's largest time
// point (which the timer treats as never) instead of overflowing.
TimerClock::time_point next_deadline(TimerClock::time_point previous, TimerClock::duration period);

// Deadlines on the grid T, T + P, T + 2P, … from the moment it is made, read
// from `clock`. The first wait returns at once; after a hold-up longer than P,
// each wait returns at once until the grid has caught up, one missed tick per
// wait.
class SampleTimer {
 public:
  SampleTimer(const asio::any_io_executor& executor, TimerClock::duration period, Clock clock = {});

  // Returns true once the current deadline has passed, then moves it on by
  // one period; false, at once, after `stop`. Never blocks the thread, and
  // always lets other work on the executor run first, even in a burst.
  asio::awaitable<bool> wait();
  // Ends the wait in progress and every later one. Call on the timer's executor.
  void stop();
  // A new period: the grid starts again from now, its next deadline one new
  // period away; the same period changes nothing. A wait in progress follows
  // the new grid. Call on the timer's executor.
  void set_period(TimerClock::duration period);

  // The deadline the next wait ends at.
  TimerClock::time_point deadline() const { return deadline_; }
  // The deadline of the tick the last wait returned.
  TimerClock::time_point served() const { return served_; }
  TimerClock::duration period() const { return period_; }

 private:
  Clock clock_;
  asio::steady_timer timer_;
  TimerClock::duration period_;
  TimerClock::time_point deadline_;
  TimerClock::time_point served_{};
  bool stopped_ = false;
};

// The `sampled_at` of a tick's reading, from the wall clock read after it.
// A tick served within half a period of its deadline is stamped with the
// wall-clock second of the deadline itself (the wall time less how late the
// tick is by now), so ticks one period apart never share a second, however
// close the grid lies to a second boundary, and a wall clock that was set
// still moves the stamps; a catch-up tick, served later than that, is stamped
// with the second it was read in.
std::int64_t tick_stamp(WallClock::time_point wall_now, TimerClock::duration late_now,
                        TimerClock::duration late_when_served, TimerClock::duration period);

}  // namespace pelmora
