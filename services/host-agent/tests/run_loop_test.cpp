#include "run_loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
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
// The built binary: `pelmora-agent run` against loopback servers

using Json = nlohmann::ordered_json;

constexpr const char* TIMESTAMP = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

std::filesystem::path write_state(const test::TempDir& dir, std::map<std::string, ModuleConfig> modules) {
  AgentState state;
  state.server = "https://api.pelmora.test";
  state.agent_id = "agent-7f3a";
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

std::size_t count_matching(const std::string& output, const std::string& pattern) {
  const std::regex re(pattern);
  std::size_t n = 0;
  for (const auto& line : lines_of(output)) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

std::string warn_pattern(const std::string& error, std::size_t pending) {
  // The message is plain text apart from the parentheses of a URL suffix.
  const std::string escaped = std::regex_replace(error, std::regex(R"([()\[\].*+?^$|\\{}])"), R"(\$&)");
  return std::string(TIMESTAMP) +
         "  WARN pelmora_agent: push fehlgeschlagen — wird gepuffert error=" + escaped +
         " pending=" + std::to_string(pending);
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
    EXPECT_EQ(result.signal, SIGINT) << "an interrupt ends the process by its default action";
    const auto lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_match(lines.front(), std::regex(std::string(TIMESTAMP) +
                                                   "  INFO pelmora_agent: pelmora-agent run "
                                                   "server=https://api\\.pelmora\\.test agent=agent-7f3a " +
                                                   c.start_fields)))
        << lines.front();
    EXPECT_EQ(lines.size(), 1u) << "a successful push is not logged:\n" << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(RunCommand, EachPushCarriesTheSamplesSinceTheLastOne) {
  test::TempDir dir;
  test::LoopbackServer server;
  auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 1, 3)}}));
  ASSERT_TRUE(server.wait_for_requests(3, 20s));
  const auto requests = server.requests();
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> stamps;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto samples = pushed_samples(requests[i]);
    sizes.push_back(samples.size());
    for (const auto& sample : samples) stamps.push_back(sampled_at(sample));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  // Six samples one second apart.
  EXPECT_GE(stamps.back() - stamps.front(), 4);
  EXPECT_LE(stamps.back() - stamps.front(), 7);
}

TEST(RunCommand, FailedPushIsLoggedAndItsSamplesGoOutWithTheNext) {
  test::TempDir dir;
  test::Reply failure;
  failure.status = 500;
  failure.body = "{\"error\":\"down\"}";
  test::LoopbackServer server({failure});
  auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 1, 1)}}));
  ASSERT_TRUE(server.wait_for_requests(3, 20s));
  const auto requests = server.requests();
  const auto first = pushed_samples(requests[0]);
  const auto second = pushed_samples(requests[1]);
  const auto third = pushed_samples(requests[2]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]) << "the failed batch is sent again unchanged";
  EXPECT_EQ(third.size(), 1u) << "the delivered samples left the buffer";

  const auto result = agent.stop(SIGKILL);
  EXPECT_EQ(count_matching(result.out, warn_pattern("HTTP 500 Internal Server Error", 1)), 1u) << result.out;
  EXPECT_EQ(count_matching(result.out, std::string(TIMESTAMP) + "  WARN .*"), 1u) << result.out;
}

TEST(RunCommand, PushFailuresAreLoggedWithTheClientsMessage) {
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
  // All at once: each needs two failed pushes, about a second apart.
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  std::vector<std::unique_ptr<test::AgentProcess>> agents;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<test::TempDir>());
    agents.push_back(std::make_unique<test::AgentProcess>(
        run_args(write_state(*dirs.back(), {{"monitoring", monitoring(c.ingest_url, 1, 1)}})), RUN_ENV));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ingest_url);
    const std::string second = warn_pattern(cases[i].error, 2);
    const std::string out = agents[i]->wait_for_output(
        [&](const std::string& text) { return count_matching(text, second) == 1; }, 15s);
    EXPECT_EQ(count_matching(out, warn_pattern(cases[i].error, 1)), 1u) << out;
    EXPECT_EQ(count_matching(out, second), 1u) << out;
  }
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

TEST(RunCommand, SlowPushIsFollowedByTheMissedTicksAtOnce) {
  test::TempDir dir;
  test::Reply slow;
  slow.delay = 3s;
  test::LoopbackServer server({test::Reply{}, slow});
  auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 1, 1)}}));
  ASSERT_TRUE(server.wait_for_requests(7, 30s));
  std::vector<std::int64_t> at;
  for (const auto& request : server.requests()) {
    const auto samples = pushed_samples(request);
    ASSERT_EQ(samples.size(), 1u);
    at.push_back(sampled_at(samples.front()));
  }
  // Samples at T and T+1; the second push holds the loop until about T+4, so
  // the ticks due at T+2, T+3 and T+4 are served back to back, and the next
  // one is at T+5 as the grid says (seconds are floored, hence the margins).
  EXPECT_GE(at[2] - at[1], 2) << "no tick while the push was in flight";
  EXPECT_LE(at[4] - at[2], 1) << "the missed ticks came at once";
  EXPECT_GE(at[5] - at[0], 4);
  EXPECT_LE(at[5] - at[0], 6) << "the grid did not shift";
}

}  // namespace
}  // namespace pelmora
