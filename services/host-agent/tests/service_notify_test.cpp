/*
 * Tests how the agent reports to a service manager over a unix datagram socket. ServiceNotifier
 * sends datagrams to the socket named by an address. watchdog_interval and format_status_line turn
 * environment values and push results into a watchdog setting and status text, and ServiceReporter
 * combines them into the sequence of messages a run sends. A NotifyListener bound to a fresh path
 * or abstract name receives each datagram so it can be compared byte for byte, and StepClock lets
 * the reporter's watchdog decisions be driven by hand. The last test starts the built agent with
 * the notification environment set and checks the message order across start, reload and stop.
 */
#include "service_notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "loopback.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// A datagram socket of the test's own, bound to a path or an abstract name,
// standing in for the service manager's notification socket.
class NotifyListener {
 public:
  // `address` as NOTIFY_SOCKET would hold it.
  explicit NotifyListener(std::string address) : address_(std::move(address)) {
    // The socket is created before the address is examined, so a failed bind shows up only through
    // bound().
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string bytes = address_;
    // A leading '@' marks an abstract name: it becomes the NUL byte that starts an abstract
    // address, and the rest of the name is copied after it.
    if (bytes.front() == '@') bytes[0] = '\0';
    bytes.copy(at.sun_path, bytes.size());
    // The length is the family field plus exactly the copied bytes, plus one for a filesystem path
    // so its terminating NUL (left zeroed by `at{}`) is included. An abstract name gets no extra
    // byte because every byte counts as part of the name; "@abc" gives offset + 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() +
                                               (address_.front() == '/' ? 1 : 0));
    // Bind failure is kept in bound_ rather than thrown, and every test asserts on it before using
    // the listener.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram, or nothing within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 10s) {
    pollfd ready{fd_, POLLIN, 0};
    // poll returns 1 only when the single descriptor is readable; a timeout (0) or an error (-1)
    // yields nullopt, so a missing message ends the wait instead of blocking in recv.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    // One recv returns one whole datagram; anything beyond the 4096-byte buffer would be cut off,
    // far above what these tests send.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

// The process id and a random number keep the abstract names of concurrent test runs apart, since
// an abstract name has no file that could be removed between runs.
std::string abstract_name() {
  std::random_device random;
  return "@pelmora-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
  test::TempDir dir;
  // The same exchange runs once over a file path in a temporary directory and once over an
  // abstract name.
  for (const std::string& address : {(dir / "notify").string(), abstract_name()}) {
    SCOPED_TRACE(address);
    NotifyListener listener(address);
    ASSERT_TRUE(listener.bound());
    const ServiceNotifier notifier(address);
    ASSERT_TRUE(notifier.connected());
    // A single assignment, non-ASCII UTF-8 text and two assignments joined by a newline must each
    // arrive unchanged as one datagram.
    for (const std::string message :
         {"READY=1", "STATUS=Noch kein Push — 0 Samples ausstehend", "RELOADING=1\nMONOTONIC_USEC=12345"}) {
      EXPECT_TRUE(notifier.send(message));
      EXPECT_EQ(listener.receive(), message);
    }
  }
}

TEST(ServiceNotifier, NothingIsSentWithoutAUsableAddress) {
  test::TempDir dir;
  // A '/' plus sun_path minus 2 letters leaves exactly one byte for the terminating NUL, so this
  // is the longest path that fits; the case below with one more 'p' does not.
  const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
  // Each of these must leave the notifier unconnected: empty, a relative name, '@' with no name,
  // an address of another scheme, a path one byte too long, and an abstract name longer than
  // sun_path.
  for (const std::string& address :
       {std::string(), std::string("notify"), std::string("@"), std::string("vsock:2:1"), longest_path + "p",
        "@" + std::string(sizeof(sockaddr_un::sun_path), 'a')}) {
    const ServiceNotifier notifier(address);
    EXPECT_FALSE(notifier.connected()) << address;
    EXPECT_FALSE(notifier.send("READY=1")) << address;
  }
  EXPECT_TRUE(ServiceNotifier(longest_path).connected()) << "the longest path that fits";
  // Nobody listening at the path: the message is lost, the caller goes on.
  const ServiceNotifier nobody((dir / "absent").string());
  EXPECT_TRUE(nobody.connected());
  EXPECT_FALSE(nobody.send("READY=1"));
  EXPECT_FALSE(ServiceNotifier().send("READY=1"));
}

TEST(ServiceNotifier, FromTheEnvironment) {
  const std::string address = abstract_name();
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  test::FakeEnvironment env;
  // Unset and empty values both leave the notifier unconnected; only a set address gives one that
  // delivers.
  EXPECT_FALSE(ServiceNotifier::from_environment(env.lookup()).connected());
  env.set(NOTIFY_SOCKET_ENV, "");
  EXPECT_FALSE(ServiceNotifier::from_environment(env.lookup()).connected());
  env.set(NOTIFY_SOCKET_ENV, address);
  EXPECT_TRUE(ServiceNotifier::from_environment(env.lookup()).send("WATCHDOG=1"));
  EXPECT_EQ(listener.receive(), "WATCHDOG=1");
}

TEST(WatchdogInterval, OnlyAPositiveIntervalMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
  // Each case gives the interval and pid as raw strings (nullptr for unset) against process id
  // 4242. A matching or absent pid accepts a positive decimal interval. A different, non-numeric
  // or empty pid gives nothing, and so do zero, a sign, units, a leading blank, an empty value or
  // the top of the unsigned 64-bit range.
  const std::vector<Case> cases = {
      {"30000000", nullptr, 30s},
      {"30000000", "4242", 30s},
      {"1", nullptr, 1us},
      {"30000000", "4243", std::nullopt},
      {"30000000", "x", std::nullopt},
      {"30000000", "", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},
      {" 30", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "4242", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdog_interval(c.usec, c.pid, 4242), c.expected)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(StatusLine, LastPushAndPendingSamples) {
  struct Case {
    PushStatus status;
    std::string line;
  };
  // "Sample" is singular only for exactly one. A timestamp of 0 still counts as a past push and is
  // shown as the epoch, unlike an absent one.
  const std::vector<Case> cases = {
      {{std::nullopt, false, 0}, "Noch kein Push — 0 Samples ausstehend"},
      {{std::nullopt, false, 1}, "Noch kein Push — 1 Sample ausstehend"},
      {{1781713201, true, 0}, "Letzter Push 2026-06-17T16:20:01Z erfolgreich — 0 Samples ausstehend"},
      {{1781713201, false, 1440},
       "Letzter Push 2026-06-17T16:20:01Z fehlgeschlagen — 1440 Samples ausstehend"},
      {{0, false, 2}, "Letzter Push 1970-01-01T00:00:00Z fehlgeschlagen — 2 Samples ausstehend"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_status_line(c.status), c.line);
}

// A monotonic clock the test moves by hand.
struct StepClock {
  // The time point sits behind a shared_ptr so the lambda handed out by clock() sees every later
  // advance; it starts one hour past the clock's zero.
  std::shared_ptr<MonotonicClock::time_point> now =
      std::make_shared<MonotonicClock::time_point>(MonotonicClock::time_point() + 1h);
  Clock clock() const {
    Clock c;
    c.monotonic = [now = now] { return *now; };
    // The wall clock never moves, so every status line built from it carries the same timestamp.
    c.wall = [] { return WallClock::time_point(std::chrono::seconds(1781713201)); };
    return c;
  }
  void advance(MonotonicClock::duration by) const { *now += by; }
};

TEST(ServiceReporter, MessagesInTheOrderOfTheRun) {
  const std::string address = abstract_name();
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  StepClock steps;
  // No watchdog interval is given, so only lifecycle and status messages are checked here.
  ServiceReporter reporter(ServiceNotifier(address), std::nullopt, steps.clock());
  // started sends READY=1 and the first STATUS together in one datagram, separated by a newline.
  reporter.started();
  EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=Noch kein Push — 0 Samples ausstehend");
  reporter.pushed(true, 0);
  EXPECT_EQ(listener.receive(),
            "STATUS=Letzter Push 2026-06-17T16:20:01Z erfolgreich — 0 Samples ausstehend");
  reporter.pushed(false, 3);
  EXPECT_EQ(listener.receive(),
            "STATUS=Letzter Push 2026-06-17T16:20:01Z fehlgeschlagen — 3 Samples ausstehend");
  reporter.reload_begun();
  const auto reloading = listener.receive();
  ASSERT_TRUE(reloading.has_value());
  // Only the prefix is compared, because the test does not fix the MONOTONIC_USEC value.
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  reporter.reload_ended();
  // Ending the reload repeats READY=1 with the last known status, still the failed push with 3
  // samples.
  EXPECT_EQ(listener.receive(),
            "READY=1\nSTATUS=Letzter Push 2026-06-17T16:20:01Z fehlgeschlagen — 3 Samples ausstehend");
  reporter.stopping();
  EXPECT_EQ(listener.receive(), "STOPPING=1");
  // The last push after the stop changes nothing the manager still shows.
  reporter.pushed(true, 0);
  // After stopping, pushed sends nothing; the short wait confirms no datagram arrives.
  EXPECT_EQ(listener.receive(100ms), std::nullopt);
}

TEST(ServiceReporter, TheWatchdogIsFedOnlyWhileTicksAreServed) {
  const std::string address = abstract_name();
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  StepClock steps;
  // Sample period 10 s, watchdog 4 s: ticks may be 10 s + 2 s apart.
  ServiceReporter reporter(ServiceNotifier(address), 4s, steps.clock());
  reporter.set_period(10s);
  // keep_alive is false until started. Each true result sends one WATCHDOG=1 datagram, which the
  // loop below receives.
  EXPECT_FALSE(reporter.keep_alive()) << "not before the loop runs";
  reporter.started();
  ASSERT_TRUE(listener.receive().has_value());
  struct Step {
    const char* what;
    MonotonicClock::duration advance;
    bool tick;  // a tick served after advancing
    bool fed;
  };
  // The allowed gap since the last progress is the period plus half the watchdog interval, 10 s +
  // 2 s = 12 s. At exactly 12 s the watchdog is still fed, 1 ms later it is not; a served tick
  // restarts the count, and 13 s after it is again too long.
  const std::vector<Step> steps_of_run = {
      {"right after the start", 0s, false, true},
      {"a whole period without a tick", 10s, false, true},
      {"half a watchdog interval more", 2s, false, true},
      {"beyond that", 1ms, false, false},
      {"a tick served", 0s, true, true},
      {"a period later", 12s, false, true},
      {"stuck for longer", 1s, false, false},
  };
  for (const Step& step : steps_of_run) {
    steps.advance(step.advance);
    // sampled records progress at the step clock's current time.
    if (step.tick) reporter.sampled();
    EXPECT_EQ(reporter.keep_alive(), step.fed) << step.what;
    if (step.fed) {
      EXPECT_EQ(listener.receive(), "WATCHDOG=1") << step.what;
    }
  }
  // New settings (a reload) count as progress and bring their own period.
  reporter.set_period(1s);
  EXPECT_TRUE(reporter.keep_alive());
  steps.advance(3s + 1ms);
  // The new 1 s period plus the 2 s grace is 3 s, so 3 s + 1 ms without a tick is no longer
  // progress.
  EXPECT_FALSE(reporter.keep_alive()) << "1 s period and 2 s grace have passed";
  reporter.sampled();
  EXPECT_TRUE(reporter.keep_alive());
  reporter.stopping();
  EXPECT_FALSE(reporter.keep_alive()) << "the stop ends the keep-alive";
  EXPECT_TRUE(reporter.stopped());

  // A period no clock can add to never runs out.
  ServiceReporter patient(ServiceNotifier(address), 4s, steps.clock());
  // making_progress is asked directly with the step clock's time, a year after the start, instead
  // of through a datagram.
  patient.set_period(MonotonicClock::duration::max());
  patient.started();
  steps.advance(24h * 365);
  EXPECT_TRUE(patient.making_progress(*steps.now));
}

// The built program under a stand-in service manager: the socket and the
// watchdog interval in its environment, as systemd sets them.
TEST(ServiceNotifyBinary, ReadyStatusWatchdogReloadAndStop) {
  test::TempDir dir;
  test::LoopbackServer server;
  const std::string address = abstract_name();
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  // The monitoring module pushes to the loopback server with 1 s sample and push intervals, so a
  // successful push comes soon after the start.
  AgentState state{
      "https://api.pelmora.test", "agent-n", "tok", {{"monitoring", {server.url("/ingest"), 1, 1}}}};
  const auto path = dir / "agent.toml";
  test::write_file(path, serialize_state(state));
  // A 200000 µs watchdog interval makes keep-alive messages frequent; NO_COLOR keeps the agent's
  // output plain.
  test::AgentProcess agent({"run", "--state", path.string()},
                           {{"NO_COLOR", "1"}, {"NOTIFY_SOCKET", address}, {"WATCHDOG_USEC", "200000"}});

  // Every message until `wanted` arrives (or none is left), in order.
  std::vector<std::string> seen;
  // until appends every datagram to seen, the wanted one included, and returns false after 20 s of
  // silence, so later checks can scan the whole run in order.
  const auto until = [&](const std::function<bool(const std::string&)>& wanted) {
    while (auto message = listener.receive(20s)) {
      seen.push_back(*message);
      if (wanted(*message)) return true;
    }
    return false;
  };
  const auto starts = [](const std::string& prefix) {
    return [prefix](const std::string& message) { return message.rfind(prefix, 0) == 0; };
  };
  ASSERT_TRUE(until(starts("READY=1\n")));
  EXPECT_EQ(seen.back(), "READY=1\nSTATUS=Noch kein Push — 0 Samples ausstehend");
  // The agent's first output is checked only after READY=1 has been received.
  EXPECT_THAT(agent.wait_for_output([](const std::string& out) { return !out.empty(); }, 10s),
              ::testing::HasSubstr("pelmora-agent run"))
      << "READY=1 follows the start event";
  ASSERT_TRUE(until(starts("STATUS=Letzter Push ")));
  EXPECT_THAT(seen.back(),
              ::testing::MatchesRegex("STATUS=Letzter Push [-0-9T:]+Z erfolgreich — 0 Samples ausstehend"));
  ASSERT_TRUE(until([](const std::string& m) { return m == "WATCHDOG=1"; }));

  // SIGHUP starts a reload, which must bring RELOADING=1, a new READY=1 and a fresh WATCHDOG=1, in
  // that order.
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(until(starts("RELOADING=1\nMONOTONIC_USEC=")));
  ASSERT_TRUE(until(starts("READY=1\nSTATUS=")));
  ASSERT_TRUE(until([](const std::string& m) { return m == "WATCHDOG=1"; })) << "fed again after the reload";

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  ASSERT_TRUE(until([](const std::string& m) { return m == "STOPPING=1"; }));
  // stop collects the exit, and the process is expected to have ended by SIGTERM itself.
  const auto result = agent.stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM);
  // Nothing but these kinds of message, and no keep-alive after the stop.
  const auto stopping = std::find(seen.begin(), seen.end(), "STOPPING=1");
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    const bool known = it->rfind("READY=1\nSTATUS=", 0) == 0 || it->rfind("STATUS=", 0) == 0 ||
                       *it == "WATCHDOG=1" || it->rfind("RELOADING=1\n", 0) == 0 || *it == "STOPPING=1";
    EXPECT_TRUE(known) << *it;
    if (it > stopping) {
      EXPECT_NE(*it, "WATCHDOG=1");
    }
  }
  while (auto late = listener.receive(300ms)) EXPECT_NE(*late, "WATCHDOG=1") << "after the stop";
}

}  // namespace
}  // namespace pelmora
