#include "sample_timer.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "sampler.hpp"

namespace pelmora {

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

SampleTimer::SampleTimer(const asio::any_io_executor& executor, TimerClock::duration period, Clock clock)
    : clock_(std::move(clock)), timer_(executor), period_(period), deadline_(clock_.monotonic()) {}

asio::awaitable<bool> SampleTimer::wait() {
  if (stopped_) co_return false;
  // The timer waits for what is left by the seam's clock and checks again on
  // waking, so a clock that is not the system's still decides. A deadline
  // already passed completes at once, which is how missed ticks are delivered
  // one per wait.
  do {
    const TimerClock::duration left = deadline_ - clock_.monotonic();
    timer_.expires_after(std::max(left, TimerClock::duration::zero()));
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopped_) co_return false;
  } while (clock_.monotonic() < deadline_);
  served_ = deadline_;
  deadline_ = next_deadline(deadline_, period_);
  co_return true;
}

void SampleTimer::stop() {
  stopped_ = true;
  timer_.cancel();
}

void SampleTimer::set_period(TimerClock::duration period) {
  if (period == period_) return;
  period_ = period;
  deadline_ = next_deadline(clock_.monotonic(), period_);
  // The wait in progress wakes and waits again for the new deadline.
  timer_.cancel();
}

std::int64_t tick_stamp(WallClock::time_point wall_now, TimerClock::duration late_now,
                        TimerClock::duration late_when_served, TimerClock::duration period) {
  if (late_when_served > period / 2) return unix_seconds(wall_now);
  return unix_seconds(wall_now - std::chrono::duration_cast<WallClock::duration>(late_now));
}

}  // namespace pelmora
