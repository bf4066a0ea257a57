#include "run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "loopback.hpp"
#include "pending_file.hpp"
#include "recording_client.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// The loop through its seams: a recording client, a stand-in sampler, a fake
// clock and a period of milliseconds

using test::RecordingClient;
using Clock = RecordingClient::Clock;

// Reading n (counted from 1) shows an uptime of n seconds, so a pushed body
// says which readings it carries; the time each was taken is kept.
// `hold_up(n)` runs inside the n-th reading, to stand for a slow one: it
// moves `clock` on rather than waiting. The clock starts at the system's
// times, so it agrees with the recording client's until it is moved.
struct FakeSampler {
  test::FakeClock clock{WallClock::now(), MonotonicClock::now()};
  std::vector<Clock::time_point> taken;
  std::function<void(std::size_t)> hold_up;

  MetricsSource source() {
    return [this] {
      const std::size_t n = taken.size() + 1;
      if (hold_up) hold_up(n);
      taken.push_back(clock.monotonic());
      HostMetrics metrics;
      metrics.uptime_s = n;
      return metrics;
    };
  }
};

// The reading numbers a pushed body carries, in order.
std::vector<std::int64_t> batch_of(const RecordingClient::Request& request) {
  std::vector<std::int64_t> out;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& sample : body.at("samples"))
    out.push_back(sample.at("metrics").at("uptime_s").get<std::int64_t>());
  return out;
}

// The `sampled_at` stamps a pushed body carries, in order.
std::vector<std::int64_t> stamps_of(const RecordingClient::Request& request) {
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
          real = build_http_client(executor, test::FakeEnvironment().lookup(), 2s);
          used = real.get();
        }
        settings.clock = sampler.clock.clock();
        run.started = sampler.clock.monotonic();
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

std::string stop_line(std::size_t delivered, std::size_t dropped, std::size_t kept = 0) {
  return event_line(
      std::string(dropped == 0 ? " INFO" : " WARN") +
      " pelmora_agent: pelmora-agent stop signal=SIGTERM delivered=" + std::to_string(delivered) +
      " dropped=" + std::to_string(dropped) + " kept=" + std::to_string(kept));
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
    sampler.clock.advance(3 * period + period / 2);
    held_until = sampler.clock.monotonic();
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
// The loop driven from beside it: reloads and stamps

// True once `done()` holds, checked every millisecond; false after `limit`.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= give_up) co_return false;
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Runs a RunLoop on a fresh io_context while `drive(loop)` runs beside it;
// the driver reloads and stops the loop as the test needs, and the loop is
// stopped in any case once the driver has ended.
LoopRun drive_loop(RecordingClient& client, FakeSampler& sampler, RunLoopSettings settings,
                   const std::function<asio::awaitable<void>(RunLoop&)>& drive) {
  LoopRun run;
  settings.clock = sampler.clock.clock();
  run.summary =
      test::run_coroutine<RunSummary>([&](asio::any_io_executor executor) -> asio::awaitable<RunSummary> {
        RunLoop loop(executor, client, sampler.source(), std::move(settings),
                     [&](Level level, std::string_view message, std::initializer_list<LogField> fields) {
                       run.events.push_back(format_log_line(std::chrono::system_clock::time_point(), level,
                                                            LOG_TARGET, message, fields, false));
                     });
        run.started = sampler.clock.monotonic();
        asio::co_spawn(executor, drive(loop), [&](const std::exception_ptr&) { loop.stop("SIGTERM"); });
        co_return co_await loop.run();
      });
  return run;
}

TEST(RunLoop, ReloadedUrlAndTokenTakeOverAtTheNextPushWithEverythingPending) {
  bool accepting = false;  // the old server refuses everything
  RecordingClient client([&](std::size_t) { return RecordingClient::Answer{accepting ? 200 : 503}; });
  FakeSampler sampler;
  auto old_settings = loop_settings(1, 5ms, "http://127.0.0.1:9/old");
  auto new_settings = loop_settings(1, 5ms, "http://127.0.0.1:9/new");
  new_settings.agent_token = "tok_renewed";
  bool reached_new = false;
  drive_loop(client, sampler, old_settings, [&](RunLoop& loop) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 3; }));
    loop.reload(new_settings);
    accepting = true;
    reached_new = co_await eventually([&] {
      return std::any_of(client.requests().begin(), client.requests().end(),
                         [](const auto& request) { return request.url == "http://127.0.0.1:9/new"; });
    });
  });
  ASSERT_TRUE(reached_new);

  const auto& requests = client.requests();
  std::size_t first_new = 0;
  while (requests[first_new].url != "http://127.0.0.1:9/new") {
    EXPECT_EQ(requests[first_new].url, "http://127.0.0.1:9/old");
    EXPECT_EQ(requests[first_new].headers,
              (RecordingClient::HeaderList{{"authorization", "Bearer tok_secret_42"}}));
    ++first_new;
  }
  ASSERT_GE(first_new, 3u);
  EXPECT_EQ(requests[first_new].headers,
            (RecordingClient::HeaderList{{"authorization", "Bearer tok_renewed"}}));
  // Nothing the old server refused was lost: the first push to the new one
  // carries every sample from the first on.
  const auto batch = batch_of(requests[first_new]);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch, range(1, batch.back()));
  for (std::size_t i = first_new; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].url, "http://127.0.0.1:9/new");
}

TEST(RunLoop, ReloadedPushIntervalKeepsThePendingAndCountsFromTheReload) {
  RecordingClient client;
  FakeSampler sampler;
  // One push after the first sample, the next only after a thousand.
  auto settings = loop_settings(1000, 5ms);
  auto every_second = settings;
  every_second.push_every = 2;
  drive_loop(client, sampler, settings, [&](RunLoop& loop) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return sampler.taken.size() >= 4; }));
    loop.reload(every_second);
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 4; }));
  });
  const auto& requests = client.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(batch_of(requests[0]), (std::vector<std::int64_t>{1}));
  // The samples pending at the reload go out with the first push after it ...
  const auto after_reload = batch_of(requests[1]);
  ASSERT_GE(after_reload.size(), 4u);
  EXPECT_EQ(after_reload, range(2, after_reload.back()));
  // ... and from then on every second sample is followed by a push.
  EXPECT_EQ(batch_of(requests[2]), range(after_reload.back() + 1, after_reload.back() + 2));
  EXPECT_EQ(batch_of(requests[3]), range(after_reload.back() + 3, after_reload.back() + 4));
}

TEST(RunLoop, ReloadedSampleIntervalStartsTheGridAgainFromTheReload) {
  // An hour between samples: without the new grid the test would wait for it.
  RecordingClient client;
  FakeSampler sampler;
  auto settings = loop_settings(1, 1h);
  auto shorter = settings;
  shorter.period = 20ms;
  Clock::time_point reloaded_at;
  bool sampled = false;
  drive_loop(client, sampler, settings, [&](RunLoop& loop) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 1; }));
    reloaded_at = sampler.clock.monotonic();
    loop.reload(shorter);
    sampled = co_await eventually([&] { return sampler.taken.size() >= 4; });
  });
  ASSERT_TRUE(sampled) << "the hour-long wait did not follow the new period";
  // The first sample on the new grid comes one new period after the reload,
  // not at once, and the next ones on the grid from there.
  for (std::size_t k = 1; k < sampler.taken.size(); ++k)
    EXPECT_GE(sampler.taken[k] - reloaded_at, k * 20ms) << "sample " << k + 1;
}

TEST(RunLoop, ReloadAfterTheStopChangesNothing) {
  RecordingClient client([](std::size_t n) { return RecordingClient::Answer{200, n == 1 ? 100ms : 0ms}; });
  FakeSampler sampler;
  auto settings = loop_settings(1000, 5ms, "http://127.0.0.1:9/old");
  auto moved = loop_settings(1, 5ms, "http://127.0.0.1:9/new");
  drive_loop(client, sampler, settings, [&](RunLoop& loop) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return sampler.taken.size() >= 3; }));
    loop.stop("SIGTERM");
    loop.reload(moved);
    co_return;
  });
  ASSERT_EQ(client.requests().size(), 2u) << "the first push and the last";
  EXPECT_EQ(client.requests()[1].url, "http://127.0.0.1:9/old");
}

TEST(RunLoop, OnTimeTicksAreStampedWithTheirDeadlinesSecond) {
  // A 10-second grid whose first deadline lies half a second after a whole
  // second of the wall clock. Each reading moves the clock on: the first by
  // 12.5 s, so the second tick is served 2.5 s late (within half a period);
  // the second by 14 s, so the third is 6.5 s late, a catch-up tick. The
  // wall clock is also set forward by an hour during the first reading.
  constexpr std::int64_t base = 1'000'000'000;
  RecordingClient client;
  FakeSampler sampler;
  sampler.clock.step_wall(WallClock::time_point(std::chrono::seconds(base) - 500ms) - sampler.clock.wall());
  sampler.hold_up = [&](std::size_t n) {
    if (n == 1) {
      sampler.clock.advance(12500ms);
      sampler.clock.step_wall(1h);
    }
    if (n == 2) sampler.clock.advance(14s);
  };
  auto settings = loop_settings(3, 10s);
  drive_loop(client, sampler, settings, [&](RunLoop&) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 2; }));
  });
  ASSERT_GE(client.requests().size(), 2u);
  std::vector<std::int64_t> stamps = stamps_of(client.requests()[0]);
  for (const auto stamp : stamps_of(client.requests()[1])) stamps.push_back(stamp);
  // The first two: the wall-clock second of each deadline as the clock shows
  // it now (an hour on); the catch-up tick: the second it was read in.
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{base - 1 + 3600, base + 9 + 3600, base + 26 + 3600}));
}

// ---------------------------------------------------------------------------
// The pending file: written only while samples are at risk

// The reading numbers a pending file holds, oldest first (none without a file).
std::vector<std::int64_t> pending_numbers(const std::filesystem::path& path) {
  std::vector<std::int64_t> out;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return out;
  for (const auto& sample : decode_pending(test::read_file(path), MAX_PENDING_SAMPLES).samples)
    out.push_back(static_cast<std::int64_t>(sample.metrics.uptime_s));
  return out;
}

std::string pending_event(std::string_view level_and_message, const std::filesystem::path& file,
                          const std::string& rest) {
  return event_line(std::string(level_and_message) + " file=" + file.string() + rest);
}

TEST(RunLoopPending, NothingIsWrittenWhilePushesSucceed) {
  test::TempDir dir;
  RecordingClient client = RecordingClient::answering(200);
  FakeSampler sampler;
  auto settings = loop_settings(1, 5ms);
  settings.pending_path = dir / "pending";
  bool written = false;
  const auto run = run_loop_until(&client, sampler, settings, [&](const LoopRun&) {
    written = written || !std::filesystem::is_empty(dir.path());
    return ended_requests(client) >= 6;
  });
  EXPECT_FALSE(written) << "no file, not even a temporary one";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(run.events.back(), stop_line(run.summary.delivered, 0));
}

TEST(RunLoopPending, KeptFromAFailedPushUntilADeliveredOne) {
  test::TempDir dir;
  const auto path = dir / "pending";
  // The first push goes through, the next three fail, then all do.
  RecordingClient client([](std::size_t n) { return RecordingClient::Answer{n >= 1 && n <= 3 ? 500 : 200}; });
  FakeSampler sampler;
  auto settings = loop_settings(1, 5ms);
  settings.pending_path = path;
  std::vector<std::vector<std::int64_t>> states;  // what the file held, each time it changed
  const auto run = run_loop_until(&client, sampler, settings, [&](const LoopRun&) {
    const auto now = pending_numbers(path);
    if (states.empty() || states.back() != now) states.push_back(now);
    return ended_requests(client) >= 6;
  });
  ASSERT_GE(client.requests().size(), 5u);
  EXPECT_EQ(batch_of(client.requests()[0]), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(batch_of(client.requests()[1]).front(), 2);
  // Whatever moment it was looked at, the file held samples 2, 3, … in
  // order, each once, and it is gone after the delivery.
  bool held = false;
  for (const auto& state : states) {
    if (state.empty()) continue;
    held = true;
    EXPECT_EQ(state, range(2, state.back()));
  }
  EXPECT_TRUE(held);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto delivered = batch_of(client.requests()[4]);
  EXPECT_EQ(delivered.front(), 2) << "the samples of the outage go out together";
  EXPECT_EQ(run.events.back(), stop_line(run.summary.delivered, 0));
}

TEST(RunLoopPending, TheStopKeepsWhatTheLastPushDidNotDeliver) {
  test::TempDir dir;
  const auto path = dir / "pending";
  // Delivered at first; the server is gone by the stop.
  RecordingClient client([](std::size_t n) { return RecordingClient::Answer{n == 0 ? 200 : 503}; });
  FakeSampler sampler;
  auto settings = loop_settings(1000, 5ms);
  settings.pending_path = path;
  bool written_before_the_stop = false;
  const auto run = run_loop_until(&client, sampler, settings, [&](const LoopRun&) {
    written_before_the_stop = written_before_the_stop || std::filesystem::exists(path);
    return sampler.taken.size() >= 5;
  });
  EXPECT_FALSE(written_before_the_stop)
      << "samples waiting for their push while the server is up are not at risk";
  ASSERT_EQ(client.requests().size(), 2u);
  const auto last = batch_of(client.requests()[1]);
  EXPECT_EQ(pending_numbers(path), last) << "the failed last push's samples wait in the file";
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events.back(), stop_line(0, 0, last.size()));
  EXPECT_EQ(run.summary.kept, last.size());
}

TEST(RunLoopPending, SamplesReadBackGoFirstAndLeaveWithTheirDelivery) {
  test::TempDir dir;
  const auto path = dir / "pending";
  {
    PendingFile earlier(path, MAX_PENDING_SAMPLES);
    std::vector<Sample> left;
    for (std::uint64_t n : {100, 101, 102}) {
      Sample sample;
      sample.metrics.uptime_s = n;
      left.push_back(sample);
    }
    ASSERT_FALSE(earlier.store(left, left.size()).error);
  }
  RecordingClient client = RecordingClient::answering(200);
  FakeSampler sampler;
  auto settings = loop_settings(1, 5ms);
  settings.pending_path = path;
  const auto run =
      run_loop_until(&client, sampler, settings, [&](const LoopRun&) { return ended_requests(client) >= 2; });
  EXPECT_EQ(batch_of(client.requests()[0]), (std::vector<std::int64_t>{100, 101, 102, 1}));
  EXPECT_EQ(batch_of(client.requests()[1]), (std::vector<std::int64_t>{2}));
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events[0],
            pending_event(" INFO pelmora_agent: gepufferte Samples übernommen", path, " pending=3"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunLoopPending, AFileThatCannotBeWrittenCostsOneLineAndNoSample) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  const auto path = dir / "file" / "pending";  // below a regular file: never writable
  RecordingClient client([](std::size_t n) { return RecordingClient::Answer{n < 4 ? 500 : 200}; });
  FakeSampler sampler;
  auto settings = loop_settings(1, 5ms);
  settings.pending_path = path;
  const auto run =
      run_loop_until(&client, sampler, settings, [&](const LoopRun&) { return ended_requests(client) >= 6; });
  std::size_t warnings = 0;
  for (const auto& event : run.events)
    warnings += event.find("Puffer-Datei nicht schreibbar") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(run.events[1],
            pending_event(" WARN pelmora_agent: Puffer-Datei nicht schreibbar — Samples bleiben im "
                          "Speicher",
                          path, " error=File exists (os error 17) pending=1"));
  // From memory, as before: the fifth push delivers the first five samples.
  EXPECT_EQ(batch_of(client.requests()[4]), range(1, 5));
  EXPECT_EQ(run.events.back(), stop_line(run.summary.delivered, 0));
}

}  // namespace
}  // namespace pelmora
