#include "sample_timer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <vector>

#include "fakes.hpp"
#include "push_schedule.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Timer grid arithmetic

TEST(TimerGrid, PeriodSaturatesWhereTheClockEndsInsteadOfWrapping) {
  const auto largest_whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(TimerClock::duration::max()).count();
  struct Case {
    std::uint64_t sample_s;
    TimerClock::duration expected;
  };
  for (const Case c :
       {Case{1, 1s}, Case{60, 60s}, Case{86400, 24h},
        Case{static_cast<std::uint64_t>(largest_whole_seconds), std::chrono::seconds(largest_whole_seconds)},
        Case{static_cast<std::uint64_t>(largest_whole_seconds) + 1, TimerClock::duration::max()},
        Case{U64_MAX / 1'000'000'000 + 1, TimerClock::duration::max()},
        Case{U64_MAX, TimerClock::duration::max()}}) {
    SCOPED_TRACE(c.sample_s);
    EXPECT_EQ(sample_period(c.sample_s), c.expected);
    EXPECT_GT(sample_period(c.sample_s), TimerClock::duration::zero());
  }
}

TEST(TimerGrid, DeadlinesFollowThePreviousOneAndSaturate) {
  const TimerClock::time_point start = TimerClock::now();
  const TimerClock::time_point last = TimerClock::time_point::max();
  struct Case {
    const char* name;
    TimerClock::time_point previous;
    TimerClock::duration period;
    TimerClock::time_point expected;
  };
  const std::vector<Case> cases = {
      {"one period on", start, 10s, start + 10s},
      {"largest period from now", start, TimerClock::duration::max(), last},
      {"from the end stays at the end", last, 1s, last},
      {"just too close to the end", last - 1s + 1ns, 1s, last},
      {"exactly reaching the end", last - 1s, 1s, last},
      {"short of the end", last - 2s, 1s, last - 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_deadline(c.previous, c.period), c.expected);
  }

  // The grid never drifts: k steps from T land exactly on T + kP.
  TimerClock::time_point deadline = start;
  for (int k = 1; k <= 1000; ++k) deadline = next_deadline(deadline, 60s);
  EXPECT_EQ(deadline, start + 1000 * 60s);
}

TEST(TimerGrid, HugeSampleIntervalNeverWrapsIntoThePast) {
  // The largest interval a state file can hold: after the first tick the next
  // deadline must lie at the clock's end, not overflow to a time already past.
  const RunSettings settings = derive_run_settings(ModuleConfig{"http://127.0.0.1/", U64_MAX, 0});
  const TimerClock::time_point now = TimerClock::now();
  const TimerClock::time_point second = next_deadline(now, sample_period(settings.sample_s));
  EXPECT_EQ(second, TimerClock::time_point::max());
  EXPECT_EQ(next_deadline(second, sample_period(settings.sample_s)), TimerClock::time_point::max());
}

// ---------------------------------------------------------------------------
// The sample timer on a real executor, reading a fake clock

// Runs `body` as a coroutine on a fresh io_context until it finishes.
void run_coroutine(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](const std::exception_ptr& e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(SampleTimer, FirstTickAtOnceMissedTicksInABurstGridKept) {
  // A long period, so a timer that set a deadline from "now" would be seen
  // waiting far too long; the hold-ups are moves of the fake clock.
  constexpr auto period = 10s;
  test::FakeClock fake;
  run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, period, fake.clock());
    const TimerClock::time_point grid = timer.deadline();
    EXPECT_TRUE(co_await timer.wait());
    EXPECT_LT(fake.monotonic() - grid, period / 2) << "first tick is due at once";
    EXPECT_EQ(timer.deadline(), grid + period);

    // A hold-up like a slow push: three deadlines pass unserved.
    fake.advance(3 * period + period / 5);
    const TimerClock::time_point burst_start = fake.monotonic();
    for (int missed = 1; missed <= 3; ++missed) EXPECT_TRUE(co_await timer.wait());
    EXPECT_LT(fake.monotonic() - burst_start, period / 2) << "missed ticks are delivered without waiting";
    EXPECT_EQ(timer.deadline(), grid + 4 * period);

    // Back on the grid: the next wait ends at T + 4P, not a period after the
    // burst; brought close to it so the test waits only a moment.
    fake.advance(grid + 4 * period - fake.monotonic() - 20ms);
    EXPECT_TRUE(co_await timer.wait());
    const TimerClock::time_point fourth = fake.monotonic();
    EXPECT_GE(fourth, grid + 4 * period);
    EXPECT_LT(fourth, grid + 4 * period + period / 2);
    EXPECT_EQ(timer.deadline(), grid + 5 * period);

    // Setting the wall clock back moves no deadline.
    fake.step_wall(-1h);
    fake.advance(grid + 5 * period - fake.monotonic() - 20ms);
    EXPECT_TRUE(co_await timer.wait());
    EXPECT_GE(fake.monotonic(), grid + 5 * period);
    EXPECT_LT(fake.monotonic(), grid + 5 * period + period / 2);
  });
}

TEST(SampleTimer, StopEndsTheWaitUnderWayAndEveryLaterOne) {
  test::FakeClock fake;
  run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, 1h, fake.clock());
    EXPECT_TRUE(co_await timer.wait());
    asio::steady_timer soon(executor, 1ms);
    soon.async_wait([&](std::error_code) { timer.stop(); });
    EXPECT_FALSE(co_await timer.wait()) << "the hour-long wait ends with the stop";
    fake.advance(2h);
    EXPECT_FALSE(co_await timer.wait()) << "a deadline passed after the stop is not served";
  });
}

TEST(SampleTimer, HugePeriodStillTicksOnceAtOnce) {
  test::FakeClock fake;
  run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, sample_period(U64_MAX), fake.clock());
    const TimerClock::time_point start = fake.monotonic();
    co_await timer.wait();
    EXPECT_LT(fake.monotonic() - start, 300ms);
    EXPECT_EQ(timer.deadline(), TimerClock::time_point::max());
  });
}

TEST(SampleTimer, ANewPeriodStartsTheGridFromNowAndWakesTheWaitUnderWay) {
  test::FakeClock fake;
  run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, 1h, fake.clock());
    EXPECT_TRUE(co_await timer.wait());
    const TimerClock::time_point grid = timer.deadline();
    timer.set_period(1h);
    EXPECT_EQ(timer.deadline(), grid) << "the same period keeps the grid";

    TimerClock::time_point changed_at;
    asio::steady_timer soon(executor, 1ms);
    soon.async_wait([&](std::error_code) {
      changed_at = fake.monotonic();
      timer.set_period(20ms);
    });
    EXPECT_TRUE(co_await timer.wait()) << "the hour-long wait follows the new period";
    EXPECT_GE(fake.monotonic() - changed_at, 20ms);
    EXPECT_LT(fake.monotonic() - changed_at, 30min);
    EXPECT_EQ(timer.deadline(), timer.served() + 20ms);
    EXPECT_EQ(timer.period(), 20ms);
  });
}

TEST(TickStamp, OnTimeTicksTakeTheirDeadlinesSecondCatchUpTicksTheirOwn) {
  using std::chrono::seconds;
  const auto wall = [](std::chrono::milliseconds since_epoch) { return WallClock::time_point(since_epoch); };
  struct Case {
    const char* name;
    WallClock::time_point wall_now;  // read after the reading
    TimerClock::duration late_now;
    TimerClock::duration late_when_served;
    TimerClock::duration period;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"read just across a second boundary", wall(100'020ms), 30ms, 2ms, 1s, 99},
      {"deadline exactly on a second", wall(100'030ms), 30ms, 0ms, 1s, 100},
      {"deadline just after a second", wall(100'031ms), 30ms, 0ms, 1s, 100},
      {"slow reading, served on time", wall(107'500ms), 8s, 1ms, 60s, 99},
      {"served half a period late", wall(101'200ms), 510ms, 500ms, 1s, 100},
      {"served more than half a period late", wall(101'200ms), 511ms, 501ms, 1s, 101},
      {"catch-up tick of a burst", wall(130'900ms), 25s, 25s, 10s, 130},
      {"largest period", wall(3'700'000ms), 1h, 1h, TimerClock::duration::max(), 100},
      {"before the epoch", wall(-1'500ms), 10ms, 0ms, 1s, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tick_stamp(c.wall_now, c.late_now, c.late_when_served, c.period), c.expected);
  }

  // On a grid near a second boundary, ticks a second apart and a few
  // milliseconds late get one stamp each, with no second skipped.
  std::vector<std::int64_t> stamps;
  for (int k = 0; k < 6; ++k) {
    const auto late = std::chrono::milliseconds(k % 2 == 0 ? 7 : 0);
    stamps.push_back(tick_stamp(wall(seconds(500 + k) + 997ms + late), late, late, 1s));
  }
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{500, 501, 502, 503, 504, 505}));
}

}  // namespace
}  // namespace pelmora
