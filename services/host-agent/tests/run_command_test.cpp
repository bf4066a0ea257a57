// `pelmora-agent run` as an operator runs it: the built binary against
// loopback servers, with a state file of the test's own.

#include "run_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "fakes.hpp"
#include "loopback.hpp"
#include "recording_client.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

using Json = nlohmann::ordered_json;

constexpr const char* TIMESTAMP = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

std::filesystem::path write_state(const test::TempDir& dir, std::map<std::string, ModuleConfig> modules,
                                  std::string server = "https://api.pelmora.test",
                                  std::string agent_id = "agent-7f3a",
                                  std::string agent_token = "tok_secret_42") {
  AgentState state;
  state.server = std::move(server);
  state.agent_id = std::move(agent_id);
  state.agent_token = std::move(agent_token);
  state.modules = std::move(modules);
  auto path = dir / "agent.toml";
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
                   "  INFO pelmora_agent: pelmora-agent stop signal=SIGINT delivered=\\d+ dropped=0 kept=0")))
        << lines[1];
    EXPECT_EQ(result.err, "");
  }
}

TEST(RunCommand, StartEventHidesThePasswordAndEscapesControlCharacters) {
  test::TempDir dir;
  test::LoopbackServer server;
  const auto state =
      write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 60, 300)}},
                  "HTTPS://ops:s3cret@API.Pelmora.test:443/", "agent\n7f3a\x1b]0;title\x07 Größe");
  auto agent = start_run(state);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  const std::string start = lines[0].substr(lines[0].find("  INFO"));
  EXPECT_EQ(start,
            "  INFO pelmora_agent: pelmora-agent run server=HTTPS://ops:***@API.Pelmora.test:443/ "
            "agent=agent\\n7f3a\\u{1b}]0;title\\u{7} Größe sample_s=60 push_s=300");
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos);
}

TEST(RunCommand, TerminationMakesOneLastPushOfThePendingSamples) {
  // The first push is refused, and the next is due only after 100 samples:
  // the refused sample and those taken since are pending when the signal
  // comes.
  test::TempDir dir;
  test::LoopbackServer server({test::Reply{.status = 503}});
  auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 1, 100)}}));
  const std::string refused = agent.wait_for_output(
      [](const std::string& so_far) { return so_far.find("pending=1\n") != std::string::npos; }, 20s);
  ASSERT_NE(refused.find("pending=1\n"), std::string::npos) << refused;
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM) << "the process ends as the signal would have ended it";
  EXPECT_EQ(result.err, "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = pushed_samples(requests[0]);
  const auto last = pushed_samples(requests[1]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_GE(last.size(), 1u);
  EXPECT_EQ(last.front(), first.front()) << "the refused sample goes out again";
  // Then every sample taken since, each in a second of its own.
  for (std::size_t i = 1; i < last.size(); ++i) EXPECT_GT(sampled_at(last[i]), sampled_at(last[i - 1]));

  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string(TIMESTAMP) +
                                                    "  INFO pelmora_agent: pelmora-agent stop signal=SIGTERM "
                                                    "delivered=" +
                                                    std::to_string(last.size()) + " dropped=0 kept=0")))
      << lines[2];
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
    const test::SpawnedAgent agent = test::spawn_agent(
        args, {.env = {{"NO_COLOR", "1"}}, .err = test::Output::file(err_path), .pipe_size = 4096});
    pid = agent.pid;
    out = agent.out;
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

// Whether `text` occurs anywhere in `out`.
bool has_line_with(const std::string& out, std::string_view text) {
  return out.find(text) != std::string::npos;
}

TEST(RunCommand, ASecondStopSignalDuringTheLastPushEndsTheProcessAtOnce) {
  struct Case {
    int first;
    int second;
  };
  for (const Case c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGINT}, Case{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(testing::Message() << "signals " << c.first << " then " << c.second);
    // The first push is refused, so its sample is pending at the stop; the
    // last push then finds a server that takes a minute to answer.
    test::TempDir dir;
    test::Reply slow;
    slow.delay = 60s;
    test::LoopbackServer server({test::Reply{.status = 503}});
    server.set_fallback(slow);
    auto agent = start_run(write_state(dir, {{"monitoring", monitoring(server.url("/ingest"), 60, 300)}}));
    const std::string out = agent.wait_for_output(
        [](const std::string& so_far) { return has_line_with(so_far, "pending=1\n"); }, 20s);
    ASSERT_TRUE(has_line_with(
        out, "push fehlgeschlagen — wird gepuffert error=HTTP 503 Service Unavailable pending=1"))
        << out;

    ASSERT_EQ(::kill(agent.pid(), c.first), 0);
    ASSERT_TRUE(server.wait_for_requests(2, 20s)) << "no last push after the first signal";
    const auto result = agent.stop(c.second);
    EXPECT_EQ(result.signal, c.second) << "ended by the second signal's default action";
    EXPECT_FALSE(has_line_with(result.out, "pelmora-agent stop")) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(RunCommand, HangupReloadsTheStateAndThePendingSamplesGoToTheNewServer) {
  // The old server refuses every push; after the state file names a new one
  // and a new token, SIGHUP makes the next push go there with everything
  // still pending.
  test::TempDir dir;
  test::LoopbackServer old_server;
  old_server.set_fallback(test::Reply{.status = 503});
  test::LoopbackServer new_server;
  const auto state = write_state(dir, {{"monitoring", monitoring(old_server.url("/old"), 1, 0)}});
  auto agent = start_run(state);
  const std::string before = agent.wait_for_output(
      [](const std::string& so_far) { return has_line_with(so_far, "pending=2\n"); }, 20s);
  ASSERT_TRUE(has_line_with(before, "pending=2\n")) << before;

  write_state(dir, {{"monitoring", monitoring(new_server.url("/new"), 1, 0)}}, "https://api.pelmora.test",
              "agent-7f3a", "tok_renewed");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(new_server.wait_for_requests(1, 20s)) << "no push to the new server after SIGHUP";
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM) << "SIGHUP did not end the process";

  const auto first_new = new_server.requests().front();
  EXPECT_EQ(first_new.target, "/new");
  EXPECT_EQ(first_new.header("authorization"), "Bearer tok_renewed");
  // Every sample the old server refused last is in the first new push, in
  // the same order, followed by the newer ones.
  const auto refused = pushed_samples(old_server.requests().back());
  const auto delivered = pushed_samples(first_new);
  ASSERT_GE(refused.size(), 2u);
  ASSERT_GE(delivered.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(sampled_at(delivered[i]), sampled_at(refused[i])) << "sample " << i;
  for (const auto& request : old_server.requests())
    EXPECT_EQ(request.header("authorization"), "Bearer tok_secret_42");

  const auto lines = lines_of(result.out);
  std::vector<std::string> reloads;
  for (const auto& line : lines)
    if (has_line_with(line, "neu geladen")) reloads.push_back(line);
  ASSERT_EQ(reloads.size(), 1u) << result.out;
  EXPECT_TRUE(std::regex_match(
      reloads[0], std::regex(std::string(TIMESTAMP) + "  INFO pelmora_agent: Agent-State neu geladen "
                                                      "server=https://api\\.pelmora\\.test agent=agent-7f3a "
                                                      "sample_s=1 push_s=0")))
      << reloads[0];
}

// ---------------------------------------------------------------------------
// The command's loop through its seams: a recording client, fake signals and
// a state file the test rewrites

using test::RecordingClient;

// True once `done()` holds, checked every millisecond; false after `limit`.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// One run of serve_run with `drive` beside it, which sends the signals; what
// it logged, as the sink writes it without colour and stamped with the epoch.
struct ServedRun {
  std::vector<std::string> events;
  int stop_signal = 0;
  std::optional<std::string> error;  // the message of the Error it threw
};

ServedRun serve_with(const std::filesystem::path& state_path, RecordingClient& client,
                     test::FakeSignals& signals,
                     const std::function<asio::awaitable<void>(const ServedRun&)>& drive) {
  ServedRun run;
  std::uint64_t reading = 0;
  RunParts parts;
  parts.client = &client;
  parts.read_metrics = [&reading] {
    HostMetrics metrics;
    metrics.uptime_s = ++reading;
    return metrics;
  };
  parts.signals = &signals;
  parts.period_of = [](std::uint64_t sample_s) { return sample_s * 5ms; };
  parts.log = [&](Level level, std::string_view message, std::initializer_list<LogField> fields) {
    run.events.push_back(
        format_log_line(std::chrono::system_clock::time_point(), level, LOG_TARGET, message, fields, false));
  };
  try {
    run.stop_signal = test::run_coroutine<int>([&](asio::any_io_executor executor) -> asio::awaitable<int> {
      asio::co_spawn(executor, drive(run), asio::detached);
      co_return co_await serve_run(state_path, load_run_state(state_path), parts);
    });
  } catch (const Error& error) {
    run.error = error.message();
  }
  return run;
}

std::size_t ended_requests(const RecordingClient& client) {
  std::size_t n = 0;
  for (const auto& request : client.requests()) n += request.ended ? 1 : 0;
  return n;
}

std::size_t requests_to(const RecordingClient& client, std::string_view url) {
  return static_cast<std::size_t>(std::count_if(client.requests().begin(), client.requests().end(),
                                                [&](const auto& request) { return request.url == url; }));
}

constexpr std::string_view EPOCH = "1970-01-01T00:00:00.000000Z ";

TEST(ServeRun, HangupTakesTheRewrittenStateFromTheNextPush) {
  test::TempDir dir;
  const auto state = write_state(dir, {{"monitoring", monitoring("http://127.0.0.1:9/old", 1, 0)}});
  RecordingClient client;
  test::FakeSignals signals;
  bool moved = false;
  const auto run = serve_with(state, client, signals, [&](const ServedRun& so_far) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 2; }));
    write_state(dir,
                {{"monitoring", monitoring("http://127.0.0.1:9/new", 2, 4)}, {"logs", monitoring("x", 1, 1)}},
                "https://api2.pelmora.test", "agent-8b4c", "tok_renewed");
    signals.send(SIGHUP);
    EXPECT_TRUE(co_await eventually([&] { return so_far.events.size() >= 1; }));
    moved = co_await eventually([&] { return requests_to(client, "http://127.0.0.1:9/new") >= 3; });
    signals.send(SIGTERM);
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(run.stop_signal, SIGTERM);
  EXPECT_FALSE(run.error.has_value());
  EXPECT_TRUE(signals.stop_defaults_restored());
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front(),
            std::string(EPOCH) +
                " INFO pelmora_agent: Agent-State neu geladen server=https://api2.pelmora.test "
                "agent=agent-8b4c sample_s=2 push_s=4\n");

  // Old URL and token up to the reload, the new ones from the next push on,
  // which now follows every second sample.
  std::vector<std::vector<std::int64_t>> new_batches;
  bool switched = false;
  for (const auto& request : client.requests()) {
    const bool is_new = request.url == "http://127.0.0.1:9/new";
    EXPECT_TRUE(is_new || !switched) << "a push to the old URL after one to the new";
    switched = switched || is_new;
    EXPECT_EQ(request.headers,
              (RecordingClient::HeaderList{
                  {"authorization", is_new ? "Bearer tok_renewed" : "Bearer tok_secret_42"}}));
    if (is_new) {
      std::vector<std::int64_t> batch;
      const auto body = nlohmann::json::parse(request.body);
      for (const auto& sample : body.at("samples"))
        batch.push_back(sample.at("metrics").at("uptime_s").get<std::int64_t>());
      new_batches.push_back(batch);
    }
  }
  ASSERT_GE(new_batches.size(), 3u);
  EXPECT_EQ(new_batches[1].size(), 2u);
  EXPECT_EQ(new_batches[2].size(), 2u);
}

TEST(ServeRun, AStateThatCannotBeLoadedOnHangupChangesNothing) {
  test::TempDir dir;
  const auto state_path = dir / "agent.toml";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;  // the load error's message
  };
  std::vector<Case> cases = {
      {"removed", [&] { std::filesystem::remove(state_path); },
       "Agent-State " + state_path.string() +
           " nicht lesbar: No such file or directory (os error 2) — zuerst `pelmora-agent enroll` "
           "ausführen?"},
      {"no monitoring module",
       [&] {
         write_state(dir, {{"Monitoring", monitoring("http://127.0.0.1:9/new", 1, 0)}});
       },
       "Kein Monitoring-Modul im Manifest — nichts zu tun."},
      {"malformed",
       [&] { test::write_file(state_path, "server = \"https://api.pelmora.test\"\nagent_id = [\n"); }, ""},
      {"a directory",
       [&] {
         std::filesystem::remove(state_path);
         std::filesystem::create_directory(state_path);
       },
       ""},
  };
  // Root reads a file of mode 0 all the same.
  if (::geteuid() != 0)
    cases.push_back(
        {"unreadable", [&] { std::filesystem::permissions(state_path, std::filesystem::perms::none); },
         "Agent-State " + state_path.string() +
             " nicht lesbar: Permission denied (os error 13) — zuerst `pelmora-agent enroll` ausführen?"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reset = [&] {
      std::filesystem::remove_all(state_path);
      write_state(dir, {{"monitoring", monitoring("http://127.0.0.1:9/old", 1, 0)}});
    };
    reset();
    c.spoil();
    if (c.error.empty()) {
      // The reader's own message, whatever its wording.
      try {
        load_run_state(state_path);
        FAIL() << "the spoilt state loads";
      } catch (const Error& error) {
        c.error = error.message();
      }
    }
    reset();
    RecordingClient client;
    test::FakeSignals signals;
    std::size_t pushes_at_reload = 0;
    bool went_on = false;
    const auto run =
        serve_with(state_path, client, signals, [&](const ServedRun& so_far) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 2; }));
          c.spoil();
          signals.send(SIGHUP);
          EXPECT_TRUE(co_await eventually([&] { return so_far.events.size() >= 1; }));
          pushes_at_reload = client.requests().size();
          went_on = co_await eventually([&] { return ended_requests(client) >= pushes_at_reload + 2; });
          signals.send(SIGTERM);
        });
    EXPECT_TRUE(went_on) << "the loop stopped pushing";
    EXPECT_EQ(run.stop_signal, SIGTERM);
    ASSERT_FALSE(run.events.empty());
    // The message as the log writes any field, control characters escaped.
    EXPECT_EQ(run.events.front(),
              format_log_line(std::chrono::system_clock::time_point(), Level::Warn, LOG_TARGET,
                              "Agent-State nicht neu geladen — bisheriger Stand bleibt", {{"error", c.error}},
                              false));
    EXPECT_TRUE(run.events.front().starts_with(std::string(EPOCH) +
                                               " WARN pelmora_agent: Agent-State nicht neu "
                                               "geladen — bisheriger Stand bleibt error="))
        << run.events.front();
    for (const auto& request : client.requests()) {
      EXPECT_EQ(request.url, "http://127.0.0.1:9/old");
      EXPECT_EQ(request.headers, (RecordingClient::HeaderList{{"authorization", "Bearer tok_secret_42"}}));
    }
    std::filesystem::remove_all(state_path);
  }
}

TEST(ServeRun, AFailedWaitForSignalsStopsTheLoopAndIsReported) {
  test::TempDir dir;
  const auto state = write_state(dir, {{"monitoring", monitoring("http://127.0.0.1:9/ingest", 1, 1000)}});
  RecordingClient client;
  test::FakeSignals signals;
  const auto run = serve_with(state, client, signals, [&](const ServedRun&) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ended_requests(client) >= 1; }));
    signals.fail_wait(std::error_code(EBADF, std::system_category()));
  });
  EXPECT_EQ(run.error, "Bad file descriptor (os error 9)");
  ASSERT_FALSE(run.events.empty());
  EXPECT_TRUE(run.events.back().starts_with(std::string(EPOCH) +
                                            " INFO pelmora_agent: pelmora-agent stop signal=error "))
      << run.events.back();
  EXPECT_GE(client.requests().size(), 1u);
}

}  // namespace
}  // namespace pelmora
