#include "run_loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "recording_client.hpp"
#include "test_support.hpp"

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
  std::uint64_t samples;                    // how many ticks to simulate
  std::vector<std::uint64_t> pushes_after;  // sample numbers, counted from 1
  std::vector<std::size_t> batch_sizes;     // while every push succeeds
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

// ---------------------------------------------------------------------------
// The loop through its seam: a recording client, a stand-in sampler and a
// period of milliseconds

using test::RecordingClient;
using Clock = RecordingClient::Clock;

// Sample n (counted from 1) is stamped n; the time each was taken is kept.
// `hold_up(n)` runs inside the n-th reading, to stand for a slow one.
struct FakeSampler {
  std::vector<Clock::time_point> taken;
  std::function<void(std::size_t)> hold_up;

  SampleSource source() {
    return [this] {
      const std::size_t n = taken.size() + 1;
      if (hold_up) hold_up(n);
      taken.push_back(Clock::now());
      Sample sample;
      sample.sampled_at = static_cast<std::int64_t>(n);
      return sample;
    };
  }
};

// The sample numbers (their `sampled_at`) a pushed body carries, in order.
std::vector<std::int64_t> batch_of(const RecordingClient::Request& request) {
  std::vector<std::int64_t> out;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& sample : body.at("samples")) out.push_back(sample.at("sampled_at").get<std::int64_t>());
  return out;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// Completes, with `reason`, once `done()` holds, checked every millisecond on
// the loop's strand; after `limit` regardless, so a broken loop fails its
// test instead of hanging it.
asio::awaitable<std::string> stop_once(std::function<bool()> done, std::string reason = "SIGTERM",
                                       std::chrono::milliseconds limit = 10s) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto give_up = Clock::now() + limit;
  while (!done() && Clock::now() < give_up) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return reason;
}

// One run of the loop and what it wrote: the log events as the sink would
// write them, without colour and stamped with the epoch.
struct LoopRun {
  Clock::time_point started;  // just before the loop began: its grid starts no earlier
  RunSummary summary;
  std::vector<std::string> events;
  // Whether each request had ended when the loop returned.
  std::vector<bool> ended_at_return;
};

RunLoopSettings loop_settings(std::uint64_t push_every, TimerClock::duration period,
                              std::string ingest_url = "http://127.0.0.1:9/ingest") {
  RunLoopSettings settings;
  settings.ingest_url = std::move(ingest_url);
  settings.agent_token = "tok_secret_42";
  settings.push_every = push_every;
  settings.period = period;
  return settings;
}

// Runs the loop until `done()` holds. `client` is the recording client, or
// nullptr for the real client built with a 2-second time limit.
LoopRun run_loop_until(RecordingClient* client, FakeSampler& sampler, RunLoopSettings settings,
                       const std::function<bool(const LoopRun&)>& done) {
  LoopRun run;
  run.summary =
      test::run_coroutine<RunSummary>([&](asio::any_io_executor executor) -> asio::awaitable<RunSummary> {
        std::unique_ptr<HttpClient> real;
        HttpClient* used = client;
        if (used == nullptr) {
          real = build_http_client(executor, 2s);
          used = real.get();
        }
        run.started = Clock::now();
        const RunSummary summary = co_await run_loop(
            *used, sampler.source(), std::move(settings), stop_once([&] { return done(run); }),
            [&](Level level, std::string_view message, std::initializer_list<LogField> fields) {
              run.events.push_back(format_log_line(std::chrono::system_clock::time_point(), level, LOG_TARGET,
                                                   message, fields, false));
            });
        if (client != nullptr)
          for (const auto& request : client->requests())
            run.ended_at_return.push_back(request.ended.has_value());
        co_return summary;
      });
  return run;
}

constexpr std::string_view EPOCH = "1970-01-01T00:00:00.000000Z ";

std::string event_line(std::string_view level_and_rest) {
  return std::string(EPOCH) + std::string(level_and_rest) + "\n";
}

std::string push_failed_line(const std::string& error, std::size_t pending) {
  return event_line(" WARN pelmora_agent: push fehlgeschlagen — wird gepuffert error=" + error +
                    " pending=" + std::to_string(pending));
}

std::string stop_line(std::size_t delivered, std::size_t dropped) {
  return event_line(std::string(dropped == 0 ? " INFO" : " WARN") +
                    " pelmora_agent: pelmora-agent stop signal=SIGTERM delivered=" +
                    std::to_string(delivered) + " dropped=" + std::to_string(dropped));
}

std::size_t ended_requests(const RecordingClient& client) {
  std::size_t n = 0;
  for (const auto& request : client.requests()) n += request.ended ? 1 : 0;
  return n;
}

TEST(RunLoop, EachPushCarriesTheSamplesSinceTheLastOne) {
  struct Case {
    std::uint64_t push_every;
    std::vector<std::vector<std::int64_t>> batches;  // the first pushes
  };
  for (const Case& c :
       {Case{1, {{1}, {2}, {3}}}, Case{2, {{1}, {2}, {3, 4}, {5, 6}}}, Case{3, {{1}, {2, 3}, {4, 5, 6}}}}) {
    SCOPED_TRACE(c.push_every);
    RecordingClient client;
    FakeSampler sampler;
    constexpr auto period = 5ms;
    const auto run =
        run_loop_until(&client, sampler, loop_settings(c.push_every, period),
                       [&](const LoopRun&) { return ended_requests(client) >= c.batches.size(); });
    ASSERT_GE(client.requests().size(), c.batches.size());
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const auto& request = client.requests()[i];
      EXPECT_EQ(batch_of(request), c.batches[i]) << "push " << i;
      EXPECT_EQ(request.url, "http://127.0.0.1:9/ingest");
      EXPECT_EQ(request.headers, (RecordingClient::HeaderList{{"authorization", "Bearer tok_secret_42"}}));
    }
    // Samples come one period apart on the grid, never early.
    for (std::size_t k = 0; k < sampler.taken.size(); ++k)
      EXPECT_GE(sampler.taken[k] - run.started, k * period) << "sample " << k + 1;
    // Successful pushes are not logged; the stop delivered what was left.
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], stop_line(run.summary.delivered, 0));
  }
}

TEST(RunLoop, FailedPushIsLoggedAndItsSamplesGoOutWithTheNext) {
  RecordingClient client([](std::size_t n) { return RecordingClient::Answer{n == 0 ? 500 : 200}; });
  FakeSampler sampler;
  const auto run = run_loop_until(&client, sampler, loop_settings(1, 5ms),
                                  [&](const LoopRun&) { return ended_requests(client) >= 3; });
  ASSERT_GE(client.requests().size(), 3u);
  EXPECT_EQ(batch_of(client.requests()[0]), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(batch_of(client.requests()[1]), (std::vector<std::int64_t>{1, 2}))
      << "the failed batch is sent again unchanged, with the next sample";
  EXPECT_EQ(batch_of(client.requests()[2]), (std::vector<std::int64_t>{3}))
      << "the delivered samples left the buffer";
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], push_failed_line("HTTP 500 Internal Server Error", 1));
  EXPECT_EQ(run.events[1], stop_line(run.summary.delivered, 0));
}

TEST(RunLoop, PushFailuresAreLoggedWithTheRealClientsMessage) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/ingest";
  struct Case {
    std::string ingest_url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {closed, "error sending request for url (" + closed + ")"},
      {"file:///var/lib/pelmora/ingest", "builder error for url (file:///var/lib/pelmora/ingest)"},
      {"/v1/ingest", "builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ingest_url);
    FakeSampler sampler;
    // A period well beyond a refused connection, so each failure comes before the next sample.
    const auto run = run_loop_until(nullptr, sampler, loop_settings(1, 100ms, c.ingest_url),
                                    [](const LoopRun& so_far) { return so_far.events.size() >= 2; });
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events[0], push_failed_line(c.error, 1));
    EXPECT_EQ(run.events[1], push_failed_line(c.error, 2));
    // The last push at the stop fails the same way; everything is dropped.
    EXPECT_EQ(run.events.back(), stop_line(0, run.summary.dropped));
    EXPECT_EQ(run.summary.dropped, sampler.taken.size());
  }
}

TEST(RunLoop, SamplingKeepsItsGridWhileAPushIsInFlight) {
  // The second push takes 20 periods.
  constexpr auto period = 10ms;
  RecordingClient client([](std::size_t n) {
    return RecordingClient::Answer{200, n == 1 ? std::chrono::milliseconds(200) : 0ms};
  });
  FakeSampler sampler;
  const auto run = run_loop_until(&client, sampler, loop_settings(1, period),
                                  [&](const LoopRun&) { return ended_requests(client) >= 4; });
  const auto& requests = client.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(client.most_in_flight(), 1u) << "one push at a time";

  const auto& slow = requests[1];
  ASSERT_TRUE(slow.ended.has_value());
  EXPECT_EQ(batch_of(slow), (std::vector<std::int64_t>{2})) << "what was pending when it started";
  std::vector<std::int64_t> during;
  for (std::size_t k = 0; k < sampler.taken.size(); ++k)
    if (sampler.taken[k] > slow.started && sampler.taken[k] < *slow.ended)
      during.push_back(static_cast<std::int64_t>(k + 1));
  EXPECT_GE(during.size(), 5u) << "sampling went on while the push was in flight";
  // The push that fell due meanwhile follows as soon as the slow one ends
  // (at most one sample later, taken as it ended) and carries every sample
  // taken during it.
  ASSERT_FALSE(during.empty());
  const auto next = batch_of(requests[2]);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(std::vector<std::int64_t>(next.begin(), next.begin() + std::min(next.size(), during.size())),
            during);
  EXPECT_LE(next.size(), during.size() + 1);
  EXPECT_EQ(next, range(3, next.back()));
  // The samples during the push kept to the grid: one period apart, never early.
  for (std::size_t k = 0; k < sampler.taken.size(); ++k)
    EXPECT_GE(sampler.taken[k] - run.started, k * period) << "sample " << k + 1;
}

TEST(RunLoop, HeldUpSamplingGetsTheMissedTicksAtOnceAndKeepsTheGrid) {
  // The second reading takes three and a half periods, so the ticks due at
  // T+2P, T+3P and T+4P are overdue when it ends.
  constexpr auto period = 100ms;
  RecordingClient client;
  FakeSampler sampler;
  Clock::time_point held_until;
  sampler.hold_up = [&](std::size_t n) {
    if (n != 2) return;
    std::this_thread::sleep_for(3 * period + period / 2);
    held_until = Clock::now();
  };
  const auto run = run_loop_until(&client, sampler, loop_settings(3, period),
                                  [&](const LoopRun&) { return sampler.taken.size() >= 7; });
  ASSERT_GE(sampler.taken.size(), 7u);
  // Samples 3, 4 and 5 follow the held-up one without waiting ...
  EXPECT_LT(sampler.taken[4] - held_until, period / 2) << "the missed ticks came at once";
  // ... and sample 6 waits for its own deadline, T+5P.
  EXPECT_GE(sampler.taken[5] - run.started, 5 * period);
  // Each counts towards the push schedule.
  ASSERT_GE(client.requests().size(), 3u);
  EXPECT_EQ(batch_of(client.requests()[1]), range(2, 3));
  EXPECT_EQ(batch_of(client.requests()[2]), range(4, 6));
}

TEST(RunLoop, StopMakesOneLastPushOfWhatIsPending) {
  struct Case {
    const char* name;
    std::uint64_t push_every;
    std::function<RecordingClient::Answer(std::size_t)> script;
    // Stop once this holds.
    std::function<bool(const RecordingClient&, const FakeSampler&)> stop;
    std::chrono::milliseconds final_push_limit;
    std::size_t requests;  // in all, the first push included
    bool delivered;        // everything pending at the stop
  };
  const auto ok = [](std::size_t) { return RecordingClient::Answer{}; };
  const auto first_push_done = [](const RecordingClient& client, const FakeSampler&) {
    return ended_requests(client) == 1;
  };
  const auto five_samples = [](const RecordingClient&, const FakeSampler& sampler) {
    return sampler.taken.size() >= 5;
  };
  // The second push in flight, with two samples taken since it started.
  const auto during_second_push = [](const RecordingClient& client, const FakeSampler& sampler) {
    return client.requests().size() == 2 && !client.requests()[1].ended && sampler.taken.size() >= 4;
  };
  const std::vector<Case> cases = {
      {"nothing pending", 1000, ok, first_push_done, 5000ms, 1, true},
      {"samples pending", 1000, ok, five_samples, 5000ms, 2, true},
      {"the last push fails", 1000, [](std::size_t n) { return RecordingClient::Answer{n == 0 ? 200 : 503}; },
       five_samples, 5000ms, 2, false},
      {"the push in flight delivers, then the rest", 1,
       [](std::size_t n) {
         return RecordingClient::Answer{200, n == 1 ? 200ms : 0ms};
       },
       during_second_push, 5000ms, 3, true},
      {"the last push outlasts the limit", 1000,
       [](std::size_t n) {
         return RecordingClient::Answer{200, n == 1 ? 500ms : 0ms};
       },
       five_samples, 50ms, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client(c.script);
    FakeSampler sampler;
    auto settings = loop_settings(c.push_every, 20ms);
    settings.final_push_limit = c.final_push_limit;
    std::size_t taken_at_stop = 0;
    const auto run = run_loop_until(&client, sampler, settings, [&](const LoopRun&) {
      const bool stop = c.stop(client, sampler);
      if (stop) taken_at_stop = sampler.taken.size();
      return stop;
    });
    EXPECT_EQ(sampler.taken.size(), taken_at_stop) << "no sample after the stop";
    ASSERT_EQ(client.requests().size(), c.requests);
    EXPECT_EQ(client.most_in_flight(), 1u);
    // The pushes together carried every sample once, in order.
    std::vector<std::int64_t> carried;
    for (const auto& request : client.requests())
      for (const auto n : batch_of(request)) carried.push_back(n);
    EXPECT_EQ(carried, range(1, static_cast<std::int64_t>(taken_at_stop)));

    const std::size_t after_first = taken_at_stop - 1;  // the first push took sample 1 before the stop
    if (c.delivered) {
      EXPECT_EQ(run.summary.delivered, after_first);
      EXPECT_EQ(run.summary.dropped, 0u);
    } else {
      EXPECT_EQ(run.summary.delivered, 0u);
      EXPECT_EQ(run.summary.dropped, after_first);
    }
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), stop_line(run.summary.delivered, run.summary.dropped));
    if (c.final_push_limit < 5000ms) {
      EXPECT_FALSE(run.ended_at_return.back()) << "the loop ended at the limit, not with the push";
    } else {
      EXPECT_EQ(ended_requests(client), client.requests().size());
    }
  }
}

// ---------------------------------------------------------------------------
// The built binary: `pelmora-agent run` against loopback servers

using Json = nlohmann::ordered_json;

constexpr const char* TIMESTAMP = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

std::filesystem::path write_state(const test::TempDir& dir, std::map<std::string, ModuleConfig> modules,
                                  std::string server = "https://api.pelmora.test",
                                  std::string agent_id = "agent-7f3a") {
  AgentState state;
  state.server = std::move(server);
  state.agent_id = std::move(agent_id);
  state.agent_token = "tok_secret_42";
  state.modules = std::move(modules);
  const auto path = dir / "agent.toml";
  test::write_file(path, serialize_state(state));
  return path;
}

ModuleConfig monitoring(std::string ingest_url, std::uint64_t sample_s, std::uint64_t push_s) {
  return ModuleConfig{std::move(ingest_url), sample_s, push_s};
}

std::vector<std::string> run_args(const std::filesystem::path& state_path) {
  return {"run", "--state", state_path.string()};
}
const test::Env RUN_ENV = {{"NO_COLOR", "1"}};

test::AgentProcess start_run(const std::filesystem::path& state_path) {
  return test::AgentProcess(run_args(state_path), RUN_ENV);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The samples of one pushed body, after checking the body's shape.
std::vector<Json> pushed_samples(const test::RecordedRequest& request) {
  const Json body = Json::parse(request.body);
  EXPECT_TRUE(body.is_object());
  EXPECT_EQ(body.size(), 1u);
  const Json& samples = body.at("samples");
  EXPECT_TRUE(samples.is_array());
  EXPECT_FALSE(samples.empty());
  const std::vector<std::string> metric_keys = {"cpu_pct",   "load1",    "load5",   "load15",
                                                "mem_total", "mem_used", "mem_pct", "swap_total",
                                                "swap_used", "uptime_s", "disks"};
  std::vector<Json> out;
  for (const Json& sample : samples) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : sample.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sampled_at", "metrics"}));
    std::vector<std::string> metrics;
    for (const auto& [key, value] : sample.at("metrics").items()) metrics.push_back(key);
    EXPECT_EQ(metrics, metric_keys);
    out.push_back(sample);
  }
  return out;
}

std::int64_t sampled_at(const Json& sample) { return sample.at("sampled_at").get<std::int64_t>(); }

TEST(RunCommand, StartLineThenTheFirstPushWithOneSample) {
  struct Case {
    std::uint64_t sample_interval_s;
    std::uint64_t push_interval_s;
    const char* start_fields;  // effective sample_s, configured push_s
    bool second_push_soon;     // a sample and a push every second
  };
  for (const Case c :
       {Case{60, 300, "sample_s=60 push_s=300", false}, Case{0, 0, "sample_s=1 push_s=0", true},
        // The largest interval the state file's integers hold.
        Case{9223372036854775807u, 0, "sample_s=9223372036854775807 push_s=0", false}}) {
    SCOPED_TRACE(c.start_fields);
    test::TempDir dir;
    test::LoopbackServer server;
    const auto state = write_state(
        dir, {{"monitoring", monitoring(server.url("/v1/ingest"), c.sample_interval_s, c.push_interval_s)},
              {"other", monitoring("http://127.0.0.1:9/never", 1, 1)}});
    const auto started = std::chrono::steady_clock::now();
    auto agent = start_run(state);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // The settle pause comes before the first tick.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    const auto request = server.requests().front();
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /v1/ingest HTTP/1.1");
    auto headers = request.headers;
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (test::Headers{{"accept", "*/*"},
                                      {"authorization", "Bearer tok_secret_42"},
                                      {"content-length", std::to_string(request.body.size())},
                                      {"content-type", "application/json"},
                                      {"host", server.authority()}}));
    const auto samples = pushed_samples(request);
    EXPECT_EQ(samples.size(), 1u);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::abs(now - sampled_at(samples.front())), 60);

    if (c.second_push_soon) {
      // A sample every second, each followed by its own push.
      ASSERT_TRUE(server.wait_for_requests(2, 10s));
      EXPECT_EQ(pushed_samples(server.requests()[1]).size(), 1u);
    }
    const auto result = agent.stop(SIGINT);
    EXPECT_EQ(result.signal, SIGINT) << "after its last push the process ends as the interrupt would end it";
    const auto lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_match(lines.front(), std::regex(std::string(TIMESTAMP) +
                                                   "  INFO pelmora_agent: pelmora-agent run "
                                                   "server=https://api\\.pelmora\\.test agent=agent-7f3a " +
                                                   c.start_fields)))
        << lines.front();
    // A successful push is not logged; the stop is, with nothing dropped.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(std::string(TIMESTAMP) +
                   "  INFO pelmora_agent: pelmora-agent stop signal=SIGINT delivered=\\d+ dropped=0")))
        << lines[1];
    EXPECT_EQ(result.err, "");
  }
}

TEST(RunCommand, StartEventHidesThePasswordAndEscapesControlCharacters) {
  test::TempDir dir;
  test::LoopbackServer server;
  const auto state = write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 60, 300)}},
                                 "https://ops:s3cret@api.pelmora.test/", "agent\n7f3a\x1b]0;title\x07 Größe");
  auto agent = start_run(state);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  const std::string start = lines[0].substr(lines[0].find("  INFO"));
  EXPECT_EQ(start,
            "  INFO pelmora_agent: pelmora-agent run server=https://ops:***@api.pelmora.test/ "
            "agent=agent\\n7f3a\\u{1b}]0;title\\u{7} Größe sample_s=60 push_s=300");
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos);
}

TEST(RunCommand, TerminationMakesOneLastPushOfThePendingSamples) {
  // One push at the start, the next only after 100 samples: the samples of
  // the next seconds are pending when the signal comes.
  test::TempDir dir;
  test::LoopbackServer server;
  auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 1, 100)}}));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(2500ms);
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM) << "the process ends as the signal would have ended it";
  EXPECT_EQ(result.err, "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = pushed_samples(requests[0]);
  const auto last = pushed_samples(requests[1]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(last.size(), 2u) << "the samples taken since the first push";
  EXPECT_LE(last.size(), 4u);
  for (const auto& sample : last) EXPECT_GT(sampled_at(sample), sampled_at(first.front()));

  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(TIMESTAMP) +
                                                    "  INFO pelmora_agent: pelmora-agent stop signal=SIGTERM "
                                                    "delivered=" +
                                                    std::to_string(last.size()) + " dropped=0")))
      << lines[1];
}

TEST(RunCommand, StartUpFailuresComeBeforeTheStartEvent) {
  test::TempDir dir;
  test::LoopbackServer server;
  const std::vector<std::map<std::string, ModuleConfig>> manifests = {
      {},
      {{"Monitoring", monitoring(server.url("/ingest"), 1, 1)}},
      {{"monitor", monitoring(server.url("/ingest"), 1, 1)}},
      {{"monitoring2", monitoring(server.url("/ingest"), 1, 1)},
       {"MONITORING", monitoring(server.url("/ingest"), 1, 1)}},
  };
  for (const auto& modules : manifests) {
    SCOPED_TRACE(modules.empty() ? std::string("no modules") : modules.begin()->first);
    const auto result = test::run_agent(run_args(write_state(dir, modules)), RUN_ENV);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: Kein Monitoring-Modul im Manifest — nichts zu tun.\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(server.connections(), 0u);

  // A state file that cannot be read fails the same way, with the reader's error.
  const auto missing = dir / "missing.toml";
  const auto result = test::run_agent(run_args(missing), RUN_ENV);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: Agent-State " + missing.string() +
                " nicht lesbar: No such file or directory (os error 2) — zuerst `pelmora-agent enroll` "
                "ausführen?\n");
  EXPECT_EQ(result.out, "");
}

// Starts the agent with its standard output on a pipe of one page that the
// caller reads only when it wants to; standard error goes to `err_path`.
struct UnreadAgent {
  pid_t pid = -1;
  int out = -1;  // the pipe's read end

  UnreadAgent(const std::vector<std::string>& args, const std::filesystem::path& err_path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    out = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> text{PELMORA_AGENT_BIN};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string no_colour = "NO_COLOR=1", path = "PATH=/usr/bin:/bin";
    std::vector<char*> envp{no_colour.data(), path.data(), nullptr};
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
  }
  ~UnreadAgent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // Read on, so a writer blocked on the pipe lets go.
      std::string ignored;
      while (read_some(ignored, 100)) {
      }
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
  }

  std::size_t bytes_waiting() const {
    int n = 0;
    ::ioctl(out, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  std::size_t capacity() const { return static_cast<std::size_t>(::fcntl(out, F_GETPIPE_SZ)); }

  // Appends what arrives within `timeout_ms`; false at the end of the output.
  bool read_some(std::string& into, int timeout_ms) {
    pollfd ready{out, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Signals the agent, reads to the end and returns the signal that ended it.
  int stop(int sig, std::string& into) {
    ::kill(pid, sig);
    while (read_some(into, 100)) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

TEST(RunCommand, AFullStandardOutputDropsLinesInsteadOfStoppingThePushes) {
  // Every push fails with a line of about 60 KB (the URL is in the message),
  // so a pipe of one page nobody reads is full at once.
  test::TempDir dir;
  test::Reply hang_up;
  hang_up.raw = "";
  test::LoopbackServer server;
  server.set_fallback(hang_up);
  const std::string url = server.url("/" + std::string(60000, 'x'));
  const std::string error = "error sending request for url (" + url + ")";
  UnreadAgent agent(run_args(write_state(dir, {{"monitoring", monitoring(url, 0, 0)}})), dir / "err");

  // Pushes go on, one a second, while nothing is read: five lines of 60 KB
  // do not fit in a pipe of one page.
  ASSERT_LE(agent.capacity(), 65536u);
  ASSERT_TRUE(server.wait_for_requests(5, 20s)) << "pushes stopped while standard output was full";
  EXPECT_GT(agent.bytes_waiting(), 0u);

  // Read again: the lines that could not wait are counted in one line.
  // (Lines of 60 KB are searched with find: std::regex recurses per character.)
  constexpr std::string_view dropped_text =
      "  WARN pelmora_agent: Log-Zeilen verworfen — Ausgabe blockiert dropped=";
  std::string out;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (out.find(dropped_text) == std::string::npos && std::chrono::steady_clock::now() < limit)
    agent.read_some(out, 100);
  ASSERT_NE(out.find(dropped_text), std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(agent.stop(SIGTERM, out), SIGTERM);
  EXPECT_EQ(test::read_file(dir / "err"), "");

  // Whole lines only, and every failed push either logged or counted.
  const std::regex timestamp(TIMESTAMP);
  const std::string failed_text =
      "  WARN pelmora_agent: push fehlgeschlagen — wird gepuffert error=" + error + " pending=";
  std::size_t logged = 0, counted = 0;
  for (const auto& line : lines_of(out)) {
    ASSERT_GE(line.size(), 27u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 27), timestamp)) << line.substr(0, 200);
    const std::string rest = line.substr(27);
    if (rest.starts_with(dropped_text)) {
      counted += std::stoul(rest.substr(dropped_text.size()));
    } else if (rest.starts_with(failed_text)) {
      ++logged;
    } else {
      EXPECT_TRUE(
          std::regex_match(rest, std::regex("  (INFO|WARN) pelmora_agent: pelmora-agent (run|stop) .*")))
          << rest.substr(0, 200);
    }
  }
  EXPECT_GE(counted, 1u);
  EXPECT_EQ(logged + counted, server.requests().size());
}

}  // namespace
}  // namespace pelmora
