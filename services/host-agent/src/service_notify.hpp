#pragma once

// Readiness, status and watchdog messages to the service manager: one
// datagram per message to the Unix socket that NOTIFY_SOCKET names, a path
// ("/run/systemd/notify") or an abstract name ("@..."). A few lines of socket
// code instead of a library, so the binary stays self-contained. Without
// NOTIFY_SOCKET nothing is sent.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "environment.hpp"

namespace pelmora {

// Environment variables the service manager sets for a notifying service.
inline constexpr const char* NOTIFY_SOCKET_ENV = "NOTIFY_SOCKET";
inline constexpr const char* WATCHDOG_USEC_ENV = "WATCHDOG_USEC";
inline constexpr const char* WATCHDOG_PID_ENV = "WATCHDOG_PID";

// The datagram socket to the service manager, or nothing when there is none.
class ServiceNotifier {
 public:
  // Unconnected: every `send` is a no-op.
  ServiceNotifier() = default;
  // `address` as NOTIFY_SOCKET holds it: an absolute path, or "@" and an
  // abstract name. Any other text (or one too long for a socket address)
  // leaves the notifier unconnected.
  explicit ServiceNotifier(std::string_view address);
  // From NOTIFY_SOCKET; unconnected when it is unset or unusable.
  static ServiceNotifier from_environment(const EnvironmentLookup& environment);
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends one message ("READY=1", "STATUS=...", several lines joined by
  // "\n"). Never blocks: a full receive queue drops the message. Safe to call
  // from several threads at once. False when nothing was sent.
  bool send(std::string_view message) const;

 private:
  int fd_ = -1;
  std::string address_;  // sockaddr_un bytes after the family
};

// The interval in which the service manager expects WATCHDOG=1: WATCHDOG_USEC
// when it is set, positive and, if WATCHDOG_PID is set, meant for `pid`.
std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* for_pid, long pid);
std::optional<std::chrono::microseconds> watchdog_interval_from_environment(
    const EnvironmentLookup& environment);

// The one line `systemctl status` shows for a running agent: the outcome and
// time (UTC) of the last push and how many samples are pending, in German.
// `last_push_at` is seconds since the epoch; none before the first push.
struct PushStatus {
  std::optional<std::int64_t> last_push_at;
  bool last_push_ok = false;
  std::size_t pending = 0;
};
std::string format_status_line(const PushStatus& status);

// What `run` tells the service manager, fed by the run loop's hooks: READY=1
// (with the status line) once the loop runs, STATUS= after every push,
// RELOADING=1 and READY=1 around a reload, STOPPING=1 when the stop begins.
// With a watchdog interval it also sends WATCHDOG=1 every half interval, but
// only while the loop makes progress: a tick served (or the loop started or
// given new settings) within the last sample period and half a watchdog
// interval. A loop that is stuck therefore stops the keep-alive, and the
// service manager kills and restarts it. Thread-safe: the hooks come from
// the loop's strand, the keep-alive from a timer of its own.
class ServiceReporter : public std::enable_shared_from_this<ServiceReporter> {
 public:
  ServiceReporter(ServiceNotifier notifier, std::optional<std::chrono::microseconds> watchdog,
                  Clock clock = {});

  void started();
  void sampled();
  void pushed(bool delivered, std::size_t pending);
  void stopping();
  void reload_begun();
  void reload_ended();
  // The sample period of the loop's current settings.
  void set_period(MonotonicClock::duration period);

  // Whether WATCHDOG=1 may be sent at `now`.
  bool making_progress(MonotonicClock::time_point now) const;
  // Sends WATCHDOG=1 when the loop is making progress; false when it did not.
  bool keep_alive();
  // True once the stop has begun.
  bool stopped() const;
  // Starts the keep-alive timer on `executor` (nothing without a watchdog
  // interval or a socket); it ends at `stopping`. Hold the reporter in a
  // shared_ptr: the timer keeps it alive.
  void start_keep_alive(const asio::any_io_executor& executor);

 private:
  void send_status_locked(std::string_view before);

  const ServiceNotifier notifier_;
  const std::optional<std::chrono::microseconds> watchdog_;
  const Clock clock_;
  mutable std::mutex mutex_;
  MonotonicClock::duration period_ = std::chrono::seconds(1);
  MonotonicClock::time_point last_progress_{};
  bool running_ = false;
  bool stopping_ = false;
  PushStatus status_;
};

}  // namespace pelmora
