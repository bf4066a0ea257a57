#include "service_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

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
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string bytes = address_;
    if (bytes.front() == '@') bytes[0] = '\0';
    bytes.copy(at.sun_path, bytes.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() +
                                               (address_.front() == '/' ? 1 : 0));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram, or nothing within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 10s) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string abstract_name() {
  std::random_device random;
  return "@pelmora-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
  test::TempDir dir;
  for (const std::string& address : {(dir / "notify").string(), abstract_name()}) {
    SCOPED_TRACE(address);
    NotifyListener listener(address);
    ASSERT_TRUE(listener.bound());
    const ServiceNotifier notifier(address);
    ASSERT_TRUE(notifier.connected());
    for (const std::string message : {"READY=1", "STATUS=Noch kein Push — 0 Samples ausstehend",
                                      "RELOADING=1\nMONOTONIC_USEC=12345"}) {
      EXPECT_TRUE(notifier.send(message));
      EXPECT_EQ(listener.receive(), message);
    }
  }
}

TEST(ServiceNotifier, NothingIsSentWithoutAUsableAddress) {
  test::TempDir dir;
  const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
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
  test::ScopedEnv env{NOTIFY_SOCKET_ENV};
  EXPECT_FALSE(ServiceNotifier::from_environment().connected());
  env.set(NOTIFY_SOCKET_ENV, "");
  EXPECT_FALSE(ServiceNotifier::from_environment().connected());
  env.set(NOTIFY_SOCKET_ENV, address);
  EXPECT_TRUE(ServiceNotifier::from_environment().send("WATCHDOG=1"));
  EXPECT_EQ(listener.receive(), "WATCHDOG=1");
}

TEST(WatchdogInterval, OnlyAPositiveIntervalMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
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
  const std::vector<Case> cases = {
      {{std::nullopt, false, 0}, "Noch kein Push — 0 Samples ausstehend"},
      {{std::nullopt, false, 1}, "Noch kein Push — 1 Sample ausstehend"},
      {{1781713201, true, 0}, "Letzter Push 2026-06-17T16:20:01Z erfolgreich — 0 Samples ausstehend"},
      {{1781713201, false, 1440}, "Letzter Push 2026-06-17T16:20:01Z fehlgeschlagen — 1440 Samples ausstehend"},
      {{0, false, 2}, "Letzter Push 1970-01-01T00:00:00Z fehlgeschlagen — 2 Samples ausstehend"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_status_line(c.status), c.line);
}

}  // namespace
}  // namespace pelmora
