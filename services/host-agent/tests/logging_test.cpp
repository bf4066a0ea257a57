#include "logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "loopback.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono;

system_clock::time_point at(int64_t micros_since_epoch) {
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros_since_epoch)));
}

// 2025-03-01T10:15:30.123456Z
constexpr int64_t WHEN = 1740824130123456;

TEST(LogLine, PlainFormatToTheByte) {
  EXPECT_EQ(
      format_log_line(at(WHEN), Level::Info, LOG_TARGET, "pelmora-agent run",
                      {{"server", "https://s"}, {"agent", "a1"}, {"sample_s", "1"}, {"push_s", "0"}}, false),
      "2025-03-01T10:15:30.123456Z  INFO pelmora_agent: pelmora-agent run server=https://s agent=a1 "
      "sample_s=1 push_s=0\n");
  EXPECT_EQ(format_log_line(at(WHEN), Level::Warn, LOG_TARGET, "push fehlgeschlagen — wird gepuffert",
                            {{"error", "HTTP 500 Internal Server Error"}, {"pending", "3"}}, false),
            "2025-03-01T10:15:30.123456Z  WARN pelmora_agent: push fehlgeschlagen — wird gepuffert "
            "error=HTTP 500 Internal Server Error pending=3\n");
  struct Case {
    Level level;
    const char* text;
  };
  for (const Case& c :
       {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Error, "ERROR"}}) {
    EXPECT_EQ(format_log_line(at(0), c.level, "curl", "m", {}, false),
              std::string("1970-01-01T00:00:00.000000Z ") + c.text + " curl: m\n");
  }
}

// Zones the process may run in: half-hour and quarter-hour offsets, both
// sides of UTC, and a zone file named by path as /etc/localtime would be.
const std::vector<std::string> ZONES = {"UTC",
                                        "Asia/Kolkata",
                                        "America/St_Johns",
                                        "Asia/Kathmandu",
                                        "Pacific/Kiritimati",
                                        ":/usr/share/zoneinfo/Australia/Adelaide"};

TEST(LogLine, TimestampsAreUtcWhateverTheZone) {
  struct Case {
    int64_t micros;
    std::string stamp;
  };
  const std::vector<Case> cases = {
      {WHEN, "2025-03-01T10:15:30.123456Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {2147483648000001, "2038-01-19T03:14:08.000001Z"},
      {4107542400000000, "2100-03-01T00:00:00.000000Z"},
      {-500000, "1969-12-31T23:59:59.500000Z"},
  };
  test::ScopedEnv env;
  for (const std::string& zone : ZONES) {
    env.set("TZ", zone);
    ::tzset();
    for (const Case& c : cases) {
      EXPECT_EQ(format_log_line(at(c.micros), Level::Info, LOG_TARGET, "m", {}, false),
                c.stamp + "  INFO pelmora_agent: m\n")
          << zone;
    }
  }
  env.unset("TZ");
  ::tzset();
}

TEST(LogLine, ColouredFormat) {
  EXPECT_EQ(
      format_log_line(at(WHEN), Level::Warn, LOG_TARGET, "msg", {{"error", "x"}, {"pending", "1"}}, true),
      "\x1b[2m2025-03-01T10:15:30.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mpelmora_agent:\x1b[0m msg "
      "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mx \x1b[3mpending\x1b[0m\x1b[2m=\x1b[0m1\n");
  struct Case {
    Level level;
    const char* colour;
  };
  for (const Case& c : {Case{Level::Trace, "\x1b[35mTRACE"}, Case{Level::Debug, "\x1b[34mDEBUG"},
                        Case{Level::Info, "\x1b[32m INFO"}, Case{Level::Error, "\x1b[31mERROR"}}) {
    EXPECT_NE(format_log_line(at(WHEN), c.level, "t", "m", {}, true).find(std::string(c.colour) + "\x1b[0m "),
              std::string::npos);
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"info", Level::Info, "pelmora_agent", true},
      {"info", Level::Debug, "pelmora_agent", false},
      {"debug", Level::Debug, "curl", true},
      {"warn", Level::Info, "pelmora_agent", false},
      {"warn", Level::Warn, "pelmora_agent", true},
      {"error", Level::Warn, "pelmora_agent", false},
      {"off", Level::Error, "pelmora_agent", false},
      {"trace", Level::Trace, "x", true},
      {"WARN", Level::Warn, "x", true},
      {"", Level::Error, "pelmora_agent", false},
      {"curl=debug", Level::Debug, "curl", true},
      {"curl=debug", Level::Error, "pelmora_agent", false},
      {"info,curl=debug", Level::Debug, "curl", true},
      {"info,curl=debug", Level::Debug, "pelmora_agent", false},
      {"debug,pelmora_agent=off", Level::Error, "pelmora_agent", false},
      {"debug,pelmora_agent=off", Level::Debug, "curl", true},
      {"pelmora=info", Level::Info, "pelmora_agent", false},
      {"pelmora_agent=info", Level::Info, "pelmora_agent::sub", true},
  };
  for (const auto& c : cases) {
    const auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  for (const char* invalid : {"verbose", "info,nonsense", "=info", "a=b", "a b=info", "info=", "=="}) {
    EXPECT_FALSE(LogFilter::parse(invalid).has_value()) << invalid;
  }
  const auto fallback = LogFilter::default_filter();
  EXPECT_TRUE(fallback.enabled(Level::Info, "pelmora_agent"));
  EXPECT_TRUE(fallback.enabled(Level::Warn, "curl"));
  EXPECT_FALSE(fallback.enabled(Level::Debug, "pelmora_agent"));
}

TEST(LogFilter, MinimumLevelWithAnExplicitOff) {
  const std::vector<Level> levels = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  struct Case {
    MinLevel min_level;
    std::size_t first_passing;  // index into `levels`; 5: none
  };
  for (const Case c : {Case{MinLevel::Trace, 0}, Case{MinLevel::Debug, 1}, Case{MinLevel::Info, 2},
                       Case{MinLevel::Warn, 3}, Case{MinLevel::Error, 4}, Case{MinLevel::Off, 5}}) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(passes(levels[i], c.min_level), i >= c.first_passing)
          << "min " << static_cast<int>(c.min_level) << " level " << i;
    }
  }
}

TEST(LogLine, ControlCharactersInFieldsAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"agent-7f3a", "agent-7f3a"},
      {"line\nforged  WARN pelmora_agent: x", "line\\nforged  WARN pelmora_agent: x"},
      {"cr\rtab\tend", "cr\\rtab\\tend"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      // C1 controls, the single-character CSI among them.
      {"\xc2\x9b"
       "2J \xc2\x85",
       "\\u{9b}2J \\u{85}"},
      // Letters of every script stay, and so do other characters above U+009F.
      {"Größe Ωμέγα 漢字 😀 \xc2\xa0nbsp \\ back", "Größe Ωμέγα 漢字 😀 \xc2\xa0nbsp \\ back"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"bad \xff\xc3", "bad \xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escape_control(c.text), c.shown);
    EXPECT_EQ(format_log_line(at(0), Level::Info, LOG_TARGET, "m", {{"agent", c.text}}, false),
              "1970-01-01T00:00:00.000000Z  INFO pelmora_agent: m agent=" + c.shown + "\n");
  }
}

TEST(LogLine, PasswordsInUrlsAreHidden) {
  struct Case {
    std::string url;
    std::string shown;
  };
  // The text is shown as it is, not normalised; only a password is replaced.
  const std::vector<Case> cases = {
      {"https://ops:s3cret@api.example.test/base", "https://ops:***@api.example.test/base"},
      {"https://:s3cret@api.example.test", "https://:***@api.example.test"},
      {"HTTPS://u:pw@API.Example.COM:443", "HTTPS://u:***@API.Example.COM:443"},
      {"  https://u:pw@host//  ", "  https://u:***@host//  "},
      // The last "@" of the authority ends the password, its first ":" starts it.
      {"https://u:p@ss@host/x", "https://u:***@host/x"},
      {"https://u:a:b@host", "https://u:***@host"},
      {"https://u:p%40ss%3Aw@host", "https://u:***@host"},
      {"https://u:pw@host/p?mail=a@b#c@d", "https://u:***@host/p?mail=a@b#c@d"},
      {"https://u:pw@[::1]:8443/p", "https://u:***@[::1]:8443/p"},
      // A special scheme takes any slashes and backslashes; tabs and line breaks stay.
      {"HTTPS:\\\\u:pw@Host\\path", "HTTPS:\\\\u:***@Host\\path"},
      {"https:u:pw@Host", "https:u:***@Host"},
      {"https://u:p\tw@host", "https://u:***@host"},
      {"https://u\n:pw@host", "https://u\n:***@host"},
      {"foo://u:pw@Host/x", "foo://u:***@Host/x"},
      // Without a password, an empty one too, the text is unchanged.
      {"https://api.example.test", "https://api.example.test"},
      {"https://ops@API.example.test", "https://ops@API.example.test"},
      {"HTTPS://u@API.Example.COM:443", "HTTPS://u@API.Example.COM:443"},
      {"https://u:@Host", "https://u:@Host"},
      {"https://[::1]:443", "https://[::1]:443"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"foo:u:pw@host", "foo:u:pw@host"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_url(c.url), c.shown) << c.url;
}

// A pipe of one page whose read end the test drains when it wants to.
struct SmallPipe {
  int read_end = -1;
  int write_end = -1;
  SmallPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~SmallPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  std::size_t waiting() const {
    int n = 0;
    ::ioctl(read_end, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  // Writes until the pipe is full; returns what it wrote.
  std::string fill() {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    std::string written;
    for (;;) {
      const std::string chunk(256, 'f');
      const ssize_t n = ::write(write_end, chunk.data(), chunk.size());
      if (n <= 0) break;
      written.append(chunk, 0, static_cast<std::size_t>(n));
    }
    ::fcntl(write_end, F_SETFL, flags);
    return written;
  }
  // Reads until `done(text so far)` or nothing more comes for a second.
  std::string drain_until(const std::function<bool(const std::string&)>& done) {
    std::string text;
    char buffer[4096];
    while (!done(text)) {
      pollfd ready{read_end, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) break;
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

TEST(LineWriter, AFullPipeDropsAndCountsLinesThenSaysHowManyOnceItFlows) {
  SmallPipe pipe;
  const std::string filler = pipe.fill();
  // What the reader must see: the accepted lines whole and in order, each
  // run of dropped ones replaced by one count where it was.
  std::string expected = filler;
  std::size_t refused = 0, since_accepted = 0;
  {
    LineWriter writer(pipe.write_end, 1024,
                      [](std::size_t n) { return "dropped " + std::to_string(n) + "\n"; });
    // Far more than the pipe and the queue hold; none of these calls may wait
    // for the reader.
    for (int n = 0; n < 400; ++n) {
      std::string line = "line " + std::to_string(n) + " " + std::string(90, 'x') + "\n";
      if (writer.write(line)) {
        if (since_accepted > 0) expected += "dropped " + std::to_string(since_accepted) + "\n";
        since_accepted = 0;
        expected += line;
      } else {
        ++refused;
        ++since_accepted;
      }
    }
    EXPECT_GT(refused, 350u);
    ASSERT_GT(since_accepted, 0u);
    EXPECT_EQ(writer.dropped(), since_accepted);
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(50))) << "the reader has not read yet";

    expected += "dropped " + std::to_string(since_accepted) + "\n";
    const std::string out =
        pipe.drain_until([&](const std::string& text) { return text.size() >= expected.size(); });
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(writer.flush(std::chrono::seconds(5)));
    EXPECT_EQ(writer.dropped(), 0u);

    // Flowing again: nothing more is dropped and no second count follows.
    EXPECT_TRUE(writer.write("after\n"));
    EXPECT_TRUE(writer.flush(std::chrono::seconds(5)));
    EXPECT_EQ(pipe.drain_until([](const std::string& text) { return text.size() >= 6; }), "after\n");
  }
}

TEST(LineWriter, TheCountGoesWhereTheLinesWereLost) {
  // The reader falls behind, a few lines are dropped, and the next accepted
  // line follows the count, not the other way round.
  SmallPipe pipe;
  LineWriter writer(pipe.write_end, 200, [](std::size_t n) { return "dropped " + std::to_string(n) + "\n"; });
  const std::string big(5000, 'b');  // more than the pipe holds: the writer blocks on it
  ASSERT_TRUE(writer.write(big + "\n"));
  // Wait until the writer has taken it (its first bytes are in the pipe), so
  // the queue is empty again.
  for (int i = 0; i < 5000 && pipe.waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(pipe.waiting(), 0u);
  ASSERT_TRUE(writer.write(std::string(150, 'q') + "\n"));
  EXPECT_FALSE(writer.write(std::string(100, 'r') + "\n"));
  EXPECT_FALSE(writer.write(std::string(100, 's') + "\n"));
  const std::string out =
      pipe.drain_until([&](const std::string& text) { return text.size() >= big.size() + 1 + 151 + 10; });
  EXPECT_EQ(out, big + "\n" + std::string(150, 'q') + "\ndropped 2\n");
  EXPECT_TRUE(writer.flush(std::chrono::seconds(5)));
}

// ---------------------------------------------------------------------------
// The built binary: what it logs, as an operator sees it

struct CombinedRun {
  int status = -1;
  std::string output;  // standard output and standard error, as one stream
};

// Runs the agent with both standard streams on one pipe, as the journal or a
// terminal sees them, and reads until the agent has closed it.
CombinedRun run_combined(const std::vector<std::string>& args, const test::Env& env) {
  const test::RunResult result =
      test::run_agent_with(args, {.env = env, .err = test::Output::same_as_stdout()});
  return CombinedRun{result.exit_code, result.out};
}

// A `run` that logs its start line and then fails: the proxy variable does
// not parse, which the HTTP client reports when it is built, after the start.
struct FailingRun {
  test::TempDir dir;
  std::vector<std::string> args;
  test::Env env{{"NO_COLOR", "1"}, {"HTTPS_PROXY", "http://[bad"}};

  FailingRun() {
    AgentState state;
    state.server = "https://127.0.0.1:9/";
    state.agent_id = "agent-1";
    state.agent_token = "tok_1";
    state.modules["monitoring"] = ModuleConfig{"https://127.0.0.1:9/ingest", 60, 300};
    const auto path = dir / "agent.toml";
    test::write_file(path, serialize_state(state));
    args = {"run", "--state", path.string()};
  }
};

std::chrono::system_clock::time_point parse_stamp(const std::string& text) {
  std::tm fields{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields) == nullptr) return {};
  const auto seconds = std::chrono::seconds(::timegm(&fields));
  return std::chrono::system_clock::time_point(seconds +
                                               std::chrono::microseconds(std::stol(text.substr(20, 6))));
}

TEST(LoggedByTheBinary, EveryLineBeforeTheErrorReportIsOutBeforeIt) {
  // The start line waits in the log writer's queue while the report is
  // written; on one stream it must still come first, every time.
  FailingRun failing;
  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO pelmora_agent: pelmora-agent run [^\n]*\n)"
      R"(Error: builder error[^\n]*\n(.*\n)*)");
  for (int i = 0; i < 30; ++i) {
    const CombinedRun run = run_combined(failing.args, failing.env);
    ASSERT_EQ(run.status, 1) << run.output;
    ASSERT_TRUE(std::regex_match(run.output, expected)) << "run " << i << ":\n" << run.output;
  }
}

TEST(LoggedByTheBinary, TimestampsAreUtcWhateverTheZone) {
  // The zone by name, and by a zone file of its own as /etc/localtime is.
  test::TempDir zone_dir;
  std::filesystem::copy_file("/usr/share/zoneinfo/America/St_Johns", zone_dir / "localtime");
  std::vector<std::string> zones = ZONES;
  zones.push_back(":" + (zone_dir / "localtime").string());
  FailingRun failing;
  for (const std::string& zone : zones) {
    test::Env env = failing.env;
    env["TZ"] = zone;
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const CombinedRun run = run_combined(failing.args, env);
    const auto after = std::chrono::system_clock::now();
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(run.output, stamp,
                                  std::regex(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z  INFO )")))
        << zone << ": " << run.output;
    const auto logged = parse_stamp(stamp[1].str());
    EXPECT_GE(logged, before) << zone << ": " << stamp[1];
    EXPECT_LE(logged, after) << zone << ": " << stamp[1];
  }
}

TEST(ErrorReport, Formats) {
  EXPECT_EQ(format_error_report(Error("boom")), "Error: boom\n");
  EXPECT_EQ(format_error_report(Error("top\nsecond line", {"cause one\ncontinued"})),
            "Error: top\nsecond line\n\nCaused by:\n    cause one\n    continued\n");
  EXPECT_EQ(format_error_report(Error("error sending request for url (http://h/)", {"a", "b\nc", "d"})),
            "Error: error sending request for url (http://h/)\n\nCaused by:\n"
            "    0: a\n    1: b\n       c\n    2: d\n");
  const Error inner("inner", {"deepest"});
  const Error outer = Error::wrap("outer", inner);
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"inner", "deepest"}));
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Priority prefixes for the journal

std::string stream_id(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Journal, OnlyTheStreamThatJournalStreamNamesIsTheJournal) {
  test::TempDir dir;
  const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  const std::string id = stream_id(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string same_inode_other_device = std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool journal;
  };
  const std::vector<Case> cases = {
      {id, true},
      {stream_id(other), false},
      {same_inode_other_device, false},
      {id + "x", false},
      {id + ":1", false},
      {"", false},
      {"garbage", false},
      {std::to_string(st.st_dev) + ":", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_journal_stream(fd, c.value.c_str()), c.journal) << c.value;
  EXPECT_FALSE(is_journal_stream(fd, nullptr));
  EXPECT_FALSE(is_journal_stream(-1, id.c_str())) << "a closed descriptor is no journal";
  ::close(fd);
  ::close(other);
}

TEST(Journal, PrefixesByLevelOnEveryLine) {
  EXPECT_EQ(journal_prefix(Level::Error), "<3>");
  EXPECT_EQ(journal_prefix(Level::Warn), "<4>");
  EXPECT_EQ(journal_prefix(Level::Info), "<6>");
  EXPECT_EQ(journal_prefix(Level::Debug), "<7>");
  EXPECT_EQ(journal_prefix(Level::Trace), "<7>");
  EXPECT_EQ(prefix_lines("Error: top\n\nCaused by:\n    x\n", "<3>"),
            "<3>Error: top\n<3>\n<3>Caused by:\n<3>    x\n");
  EXPECT_EQ(prefix_lines("no newline", "<3>"), "<3>no newline");
  EXPECT_EQ(prefix_lines("", "<3>"), "");
}

// The agent with standard output and error in files, as under systemd with
// `journal` naming which of them JOURNAL_STREAM points at ("out", "err",
// "both" or "none"); returns (stdout, stderr, wait status).
struct JournalRun {
  std::string out;
  std::string err;
  int status = 0;
};

JournalRun run_with_files(const std::vector<std::string>& args, const std::string& journal,
                          const std::function<bool(const std::string&)>& stop_when = {}) {
  test::TempDir dir;
  const auto out_path = dir / "out";
  // "both": one file for both streams, as systemd connects them.
  const auto err_path = journal == "both" ? out_path : dir / "err";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err_fd = journal == "both"
                         ? ::dup(out_fd)
                         : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string stream;
  if (journal == "out" || journal == "both") stream = stream_id(out_fd);
  if (journal == "err") stream = stream_id(err_fd);
  test::Env env{{"NO_COLOR", "1"}};
  if (!stream.empty()) env["JOURNAL_STREAM"] = stream;
  const test::SpawnedAgent agent = test::spawn_agent(
      args, {.env = env, .out = test::Output::descriptor(out_fd), .err = test::Output::descriptor(err_fd)});
  const pid_t pid = agent.pid;
  ::close(out_fd);
  ::close(err_fd);
  JournalRun run;
  if (stop_when) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_when(test::read_file(out_path)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGTERM);
  }
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.out = test::read_file(out_path);
  if (journal != "both") run.err = test::read_file(err_path);
  return run;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(Journal, ErrorReportLinesArePrefixedOnlyWhenStandardErrorIsTheJournal) {
  test::TempDir dir;
  // Nothing listens on port 1: the report has a cause, so several lines.
  const std::vector<std::string> args = {"enroll", "--state",  (dir / "agent.toml").string(), "--token",
                                         "plmr_x", "--server", "http://127.0.0.1:1"};
  const JournalRun plain = run_with_files(args, "none");
  ASSERT_TRUE(WIFEXITED(plain.status));
  EXPECT_EQ(WEXITSTATUS(plain.status), 1);
  ASSERT_EQ(plain.err.rfind(
                "Error: error sending request for url (http://127.0.0.1:1/agent/enroll)\n\nCaused by:\n", 0),
            0u)
      << plain.err;
  // The connection's time varies from run to run.
  const auto same_report = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  EXPECT_EQ(same_report(run_with_files(args, "out").err), same_report(plain.err))
      << "the journal on standard output only";
  const JournalRun journal = run_with_files(args, "err");
  EXPECT_EQ(same_report(journal.err), same_report(prefix_lines(plain.err, "<3>")));
  // A usage error too.
  EXPECT_EQ(run_with_files({"enroll", "--bogus"}, "err").err.rfind("<3>", 0), 0u);
}

TEST(Journal, LogLinesCarryTheirLevelsPriority) {
  test::TempDir dir;
  test::LoopbackServer server;
  server.set_fallback(test::Reply{.status = 503});
  AgentState state{
      "https://api.pelmora.test", "agent-j", "tok", {{"monitoring", {server.url("/ingest"), 1, 1}}}};
  const auto failed_twice = [](const std::string& out) {
    const auto first = out.find("push fehlgeschlagen");
    return first != std::string::npos && out.find("push fehlgeschlagen", first + 1) != std::string::npos;
  };
  for (const std::string journal : {"both", "none"}) {
    SCOPED_TRACE(journal);
    // A state file of its own for each run: a run that stops with failed pushes leaves its
    // pending samples beside the state file for the next one.
    const auto path = dir / journal / "agent.toml";
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, serialize_state(state));
    const JournalRun run = run_with_files({"run", "--state", path.string()}, journal, failed_twice);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    const auto lines = split_lines(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    const std::string prefix = journal == "both" ? "(<[0-7]>)" : "()";
    const std::regex line(prefix +
                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN) pelmora_agent: (.*))");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
      if (journal == "both") {
        EXPECT_EQ(match[1], match[2] == " INFO" ? "<6>" : "<4>") << lines[i];
      }
      if (i == 0) {
        EXPECT_EQ(match[3].str().rfind("pelmora-agent run ", 0), 0u) << lines[i];
      }
      if (i > 0 && i + 1 < lines.size()) {
        EXPECT_EQ(match[2], " WARN") << lines[i];
        EXPECT_EQ(match[3].str().rfind("push fehlgeschlagen — wird gepuffert error=HTTP 503 ", 0), 0u)
            << lines[i];
      }
    }
    EXPECT_EQ(lines.back().find("pelmora-agent stop signal=SIGTERM") == std::string::npos, false)
        << lines.back();
  }
}

}  // namespace
}  // namespace pelmora
