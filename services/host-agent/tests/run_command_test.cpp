// `pelmora-agent run` as an operator runs it: the built binary against
// loopback servers, with a state file of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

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
