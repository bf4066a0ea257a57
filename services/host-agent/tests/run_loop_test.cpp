#include "run_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint64_t> numbers(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

template <typename T>
std::vector<T> to_vector(std::span<const T> view) {
  return {view.begin(), view.end()};
}

// ---------------------------------------------------------------------------
// Settings and push schedule

struct ScheduleCase {
  const char* name;
  std::uint64_t sample_interval_s;
  std::uint64_t push_interval_s;
  RunSettings expected;
  std::uint64_t samples;                      // how many ticks to simulate
  std::vector<std::uint64_t> pushes_after;    // sample numbers, counted from 1
  std::vector<std::size_t> batch_sizes;       // while every push succeeds
};

TEST(RunSchedule, PushesFollowFirstSampleThenEveryMultiple) {
  const std::vector<ScheduleCase> cases = {
      {"60/300", 60, 300, {60, 5}, 15, {1, 5, 10, 15}, {1, 4, 5, 5}},
      {"10/25 discards the remainder", 10, 25, {10, 2}, 8, {1, 2, 4, 6, 8}, {1, 1, 2, 2, 2}},
      {"10/29", 10, 29, {10, 2}, 4, {1, 2, 4}, {1, 1, 2}},
      {"push 0 pushes every sample", 60, 0, {60, 1}, 4, {1, 2, 3, 4}, {1, 1, 1, 1}},
      {"push below sample", 60, 30, {60, 1}, 3, {1, 2, 3}, {1, 1, 1}},
      {"push equal to sample", 7, 7, {7, 1}, 3, {1, 2, 3}, {1, 1, 1}},
      {"sample 0 counts as 1", 0, 0, {1, 1}, 3, {1, 2, 3}, {1, 1, 1}},
      {"sample 0 with push 5", 0, 5, {1, 5}, 11, {1, 5, 10}, {1, 4, 5}},
      {"huge sample interval", U64_MAX, U64_MAX, {U64_MAX, 1}, 2, {1, 2}, {1, 1}},
      {"huge push interval", 1, U64_MAX, {1, U64_MAX}, 10, {1}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunSettings settings =
        derive_run_settings(ModuleConfig{"http://127.0.0.1/", c.sample_interval_s, c.push_interval_s});
    EXPECT_EQ(settings.sample_s, c.expected.sample_s);
    EXPECT_EQ(settings.push_every, c.expected.push_every);

    PushBatcher<std::uint64_t> batcher(settings.push_every, MAX_PENDING_SAMPLES);
    std::vector<std::uint64_t> pushes_after;
    std::vector<std::size_t> batch_sizes;
    std::uint64_t delivered_up_to = 0;
    for (std::uint64_t n = 1; n <= c.samples; ++n) {
      if (!batcher.add(n)) continue;
      pushes_after.push_back(n);
      const auto batch = to_vector(batcher.batch());
      batch_sizes.push_back(batch.size());
      // Every batch is exactly the samples since the last delivery, oldest first.
      EXPECT_EQ(batch, numbers(delivered_up_to + 1, n));
      delivered_up_to = n;
      batcher.finish_push(true);
      EXPECT_EQ(batcher.pending(), 0u);
    }
    EXPECT_EQ(pushes_after, c.pushes_after);
    EXPECT_EQ(batch_sizes, c.batch_sizes);
    EXPECT_EQ(batcher.tick_count(), c.samples);
  }
}

// ---------------------------------------------------------------------------
// Pending buffer

TEST(PendingBuffer, KeepsTheNewestUpToTheBoundOldestFirst) {
  struct Case {
    std::size_t capacity;
    std::uint64_t appended;
  };
  for (const Case c : {Case{4, 0}, Case{4, 3}, Case{4, 4}, Case{4, 5}, Case{4, 10}, Case{1, 3},
                       Case{MAX_PENDING_SAMPLES, MAX_PENDING_SAMPLES},
                       Case{MAX_PENDING_SAMPLES, MAX_PENDING_SAMPLES + 1},
                       Case{MAX_PENDING_SAMPLES, 5000}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", appended " << c.appended);
    BoundedBuffer<std::uint64_t> buffer(c.capacity);
    for (std::uint64_t n = 1; n <= c.appended; ++n) buffer.push_back(n);
    const std::uint64_t kept = std::min<std::uint64_t>(c.capacity, c.appended);
    EXPECT_EQ(buffer.size(), kept);
    EXPECT_EQ(to_vector(buffer.view()), kept == 0 ? std::vector<std::uint64_t>{}
                                                  : numbers(c.appended - kept + 1, c.appended));
  }
}

TEST(PendingBuffer, ViewingBetweenAppendsKeepsTheOrder) {
  // Viewing straightens the ring; appends after it must still replace the
  // oldest entry, whatever position the ring had reached.
  constexpr std::size_t capacity = 5;
  BoundedBuffer<std::string> buffer(capacity);
  std::vector<std::string> expected;
  for (int n = 1; n <= 23; ++n) {
    // Long enough to live on the heap, so a lost or doubled move shows.
    std::string item = "sample number " + std::to_string(n) + " with a long tail of text";
    buffer.push_back(item);
    expected.push_back(item);
    if (expected.size() > capacity) expected.erase(expected.begin());
    if (n % 3 == 0 || n % 7 == 0) {
      ASSERT_EQ(to_vector(buffer.view()), expected) << "after " << n;
    }
  }
  EXPECT_EQ(to_vector(buffer.view()), expected);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  buffer.push_back("after clear");
  EXPECT_EQ(to_vector(buffer.view()), std::vector<std::string>{"after clear"});
}

TEST(PendingBuffer, FailedPushKeepsSuccessfulPushEmpties) {
  struct Case {
    const char* name;
    std::uint64_t push_every;
    std::vector<bool> outcomes;  // of the pushes in order
    std::vector<std::vector<std::uint64_t>> batches;
    std::vector<std::size_t> pending_after;  // after each push
  };
  const std::vector<Case> cases = {
      {"every sample", 1, {false, false, true, false, true},
       {{1}, {1, 2}, {1, 2, 3}, {4}, {4, 5}}, {1, 2, 0, 1, 0}},
      {"every third, the count is not reset by a failure", 3, {false, false, true},
       {{1}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}}, {1, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushBatcher<std::uint64_t> batcher(c.push_every, MAX_PENDING_SAMPLES);
    std::size_t push = 0;
    for (std::uint64_t n = 1; push < c.outcomes.size(); ++n) {
      if (!batcher.add(n)) continue;
      EXPECT_EQ(to_vector(batcher.batch()), c.batches[push]);
      batcher.finish_push(c.outcomes[push]);
      EXPECT_EQ(batcher.pending(), c.pending_after[push]);
      ++push;
    }
  }
}

TEST(PendingBuffer, LongOutageStaysAtTheBoundThenDeliversTheNewest) {
  PushBatcher<std::uint64_t> batcher(1, MAX_PENDING_SAMPLES);
  constexpr std::uint64_t outage = 2000;
  for (std::uint64_t n = 1; n <= outage; ++n) {
    ASSERT_TRUE(batcher.add(n));
    const auto batch = batcher.batch();
    ASSERT_EQ(batch.size(), std::min<std::uint64_t>(n, MAX_PENDING_SAMPLES));
    ASSERT_EQ(batch.back(), n);
    batcher.finish_push(false);
  }
  ASSERT_TRUE(batcher.add(outage + 1));
  EXPECT_EQ(to_vector(batcher.batch()), numbers(outage + 2 - MAX_PENDING_SAMPLES, outage + 1));
  batcher.finish_push(true);
  EXPECT_EQ(batcher.pending(), 0u);
}

// ---------------------------------------------------------------------------
// Timer grid arithmetic

TEST(TimerGrid, PeriodSaturatesWhereTheClockEndsInsteadOfWrapping) {
  const auto largest_whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(TimerClock::duration::max()).count();
  struct Case {
    std::uint64_t sample_s;
    TimerClock::duration expected;
  };
  for (const Case c : {Case{1, 1s}, Case{60, 60s}, Case{86400, 24h},
                       Case{static_cast<std::uint64_t>(largest_whole_seconds),
                            std::chrono::seconds(largest_whole_seconds)},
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
// The sample timer on a real executor

// Runs `body` as a coroutine on a fresh io_context until it finishes.
void run_coroutine(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(SampleTimer, FirstTickAtOnceMissedTicksInABurstGridKept) {
  // Timing here is measured with generous bounds: a timer that set each
  // deadline from "now" would need a whole period per catch-up tick.
  constexpr auto period = 500ms;
  run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, period);
    const TimerClock::time_point grid = timer.deadline();
    co_await timer.wait();
    EXPECT_LT(TimerClock::now() - grid, 300ms) << "first tick is due at once";
    EXPECT_EQ(timer.deadline(), grid + period);

    // A hold-up like a slow push: three deadlines pass unserved.
    std::this_thread::sleep_for(3 * period + period / 5);
    const TimerClock::time_point burst_start = TimerClock::now();
    for (int missed = 1; missed <= 3; ++missed) co_await timer.wait();
    EXPECT_LT(TimerClock::now() - burst_start, period) << "missed ticks are delivered without waiting";
    EXPECT_EQ(timer.deadline(), grid + 4 * period);

    // Back on the grid: the next wait ends at T + 4P, not a period after the burst.
    co_await timer.wait();
    const TimerClock::time_point fourth = TimerClock::now();
    EXPECT_GE(fourth, grid + 4 * period);
    EXPECT_LT(fourth, grid + 4 * period + period / 2 + 200ms);
    EXPECT_EQ(timer.deadline(), grid + 5 * period);
  });
}

TEST(SampleTimer, HugePeriodStillTicksOnceAtOnce) {
  run_coroutine([](asio::any_io_executor executor) -> asio::awaitable<void> {
    SampleTimer timer(executor, sample_period(U64_MAX));
    const TimerClock::time_point start = TimerClock::now();
    co_await timer.wait();
    EXPECT_LT(TimerClock::now() - start, 300ms);
    EXPECT_EQ(timer.deadline(), TimerClock::time_point::max());
  });
}

}  // namespace
}  // namespace pelmora
