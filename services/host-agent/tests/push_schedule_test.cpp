/*
 * Tests the push schedule and the bounded pending buffer. derive_run_settings turns a module's
 * sample and push intervals into a sample period and a push-every count. PushBatcher takes one
 * sample per add, returns true when a push is due, exposes the pending batch oldest first, and on
 * finish_push either empties that batch or keeps it. BoundedBuffer drops its oldest entry once it
 * is full. The tests call batch and finish_push only after add has returned true.
 */
#include "push_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace pelmora {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Returns first through last in ascending order; last must be at least first, or the size
// computation wraps.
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
  std::uint64_t samples;                    // how many ticks to simulate
  std::vector<std::uint64_t> pushes_after;  // sample numbers, counted from 1
  std::vector<std::size_t> batch_sizes;     // while every push succeeds
};

TEST(RunSchedule, PushesFollowFirstSampleThenEveryMultiple) {
  // For 60/300, push_every is 300/60 = 5: sample 1 pushes alone, then samples 5, 10 and 15 push
  // with 4, 5 and 5 samples. For 10/25, 25/10 gives 2 and the remainder is dropped. A zero push
  // interval becomes 1, and a zero sample interval becomes 1.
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
    // Each sample is its own number, so every batch can be compared with the exact range it should
    // hold.
    for (std::uint64_t n = 1; n <= c.samples; ++n) {
      if (!batcher.add(n)) continue;
      pushes_after.push_back(n);
      const auto batch = to_vector(batcher.batch());
      batch_sizes.push_back(batch.size());
      // Every batch is exactly the samples since the last delivery, oldest first.
      EXPECT_EQ(batch, numbers(delivered_up_to + 1, n));
      delivered_up_to = n;
      // Reporting success empties the pending set, so the next batch starts right after n.
      batcher.finish_push(true);
      EXPECT_EQ(batcher.pending(), 0u);
    }
    EXPECT_EQ(pushes_after, c.pushes_after);
    EXPECT_EQ(batch_sizes, c.batch_sizes);
    // tick_count counts every add, including those that did not push.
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
  // Appended counts fall below, at and above each capacity, including one past
  // MAX_PENDING_SAMPLES. Only the newest min(capacity, appended) should survive; capacity 4 with
  // 10 appended keeps 7 through 10.
  for (const Case c : {Case{4, 0}, Case{4, 3}, Case{4, 4}, Case{4, 5}, Case{4, 10}, Case{1, 3},
                       Case{MAX_PENDING_SAMPLES, MAX_PENDING_SAMPLES},
                       Case{MAX_PENDING_SAMPLES, MAX_PENDING_SAMPLES + 1}, Case{MAX_PENDING_SAMPLES, 5000}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", appended " << c.appended);
    BoundedBuffer<std::uint64_t> buffer(c.capacity);
    for (std::uint64_t n = 1; n <= c.appended; ++n) buffer.push_back(n);
    const std::uint64_t kept = std::min<std::uint64_t>(c.capacity, c.appended);
    EXPECT_EQ(buffer.size(), kept);
    EXPECT_EQ(to_vector(buffer.view()),
              kept == 0 ? std::vector<std::uint64_t>{} : numbers(c.appended - kept + 1, c.appended));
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
    // Checking at multiples of 3 or 7 (3, 6, 7, 9, 12, 14, 15, 18, 21) inspects the five-slot ring
    // at many different rotations.
    if (n % 3 == 0 || n % 7 == 0) {
      ASSERT_EQ(to_vector(buffer.view()), expected) << "after " << n;
    }
  }
  EXPECT_EQ(to_vector(buffer.view()), expected);
  // After clear, a new append must be the only entry and must not be mixed with leftovers.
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
      {"every sample",
       1,
       {false, false, true, false, true},
       {{1}, {1, 2}, {1, 2, 3}, {4}, {4, 5}},
       {1, 2, 0, 1, 0}},
      {"every third, the count is not reset by a failure",
       3,
       {false, false, true},
       {{1}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}},
       {1, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushBatcher<std::uint64_t> batcher(c.push_every, MAX_PENDING_SAMPLES);
    std::size_t push = 0;
    // The loop runs until every listed outcome has been used, and push indexes all three of the
    // case's vectors.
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
  // 2000 consecutive failed pushes exceed MAX_PENDING_SAMPLES, so the batch grows by one per
  // sample up to the bound, then stays there, always ending with the newest sample.
  for (std::uint64_t n = 1; n <= outage; ++n) {
    ASSERT_TRUE(batcher.add(n));
    const auto batch = batcher.batch();
    ASSERT_EQ(batch.size(), std::min<std::uint64_t>(n, MAX_PENDING_SAMPLES));
    ASSERT_EQ(batch.back(), n);
    batcher.finish_push(false);
  }
  ASSERT_TRUE(batcher.add(outage + 1));
  // The successful push carries the MAX_PENDING_SAMPLES newest samples, ending at outage + 1, so
  // the first kept is outage + 2 - MAX_PENDING_SAMPLES.
  EXPECT_EQ(to_vector(batcher.batch()), numbers(outage + 2 - MAX_PENDING_SAMPLES, outage + 1));
  batcher.finish_push(true);
  EXPECT_EQ(batcher.pending(), 0u);
}

TEST(RunSchedule, ANewPushIntervalCountsFromTheSampleItCameAfter) {
  struct Case {
    const char* name;
    std::uint64_t push_every;
    std::uint64_t changed_after;  // samples counted before the change
    std::uint64_t new_push_every;
    std::vector<std::uint64_t> pushes_after;  // of samples 1 to 12
  };
  // From 4 to 2 after sample 5: pushes come at 1 and 4, then every 2 counted from 5, giving 7, 9
  // and 11. From 2 to 5 after sample 2: pushes come at 1 and 2, then 7 and 12. Set before sample
  // 1, sample 1 still pushes, then 3, 6, 9 and 12.
  const std::vector<Case> cases = {
      {"unchanged keeps its places", 4, 6, 4, {1, 4, 8, 12}},
      {"shorter, from an odd count", 4, 5, 2, {1, 4, 7, 9, 11}},
      {"longer", 2, 2, 5, {1, 2, 7, 12}},
      {"to every sample", 10, 3, 1, {1, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"zero counts as one", 3, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"before the first sample, which still pushes", 4, 0, 3, {1, 3, 6, 9, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushBatcher<std::uint64_t> batcher(c.push_every, MAX_PENDING_SAMPLES);
    std::vector<std::uint64_t> pushes_after;
    for (std::uint64_t n = 1; n <= 12; ++n) {
      // The new interval is set just before the add of the first sample after the change, so
      // counting restarts from the sample it came after.
      if (n == c.changed_after + 1) batcher.set_push_every(c.new_push_every);
      if (batcher.add(n)) pushes_after.push_back(n);
    }
    EXPECT_EQ(pushes_after, c.pushes_after);
    // finish_push is never called, so every due push leaves its batch pending and all 12 samples
    // remain.
    EXPECT_EQ(batcher.pending(), 12u) << "nothing was pushed, so everything is pending";
  }
}

}  // namespace
}  // namespace pelmora
