/*
 * Sends notification datagrams to the service manager over a Unix socket, and decides when the
 * watchdog keep-alive may go out. ServiceNotifier owns the socket and the stored socket address.
 * ServiceReporter wraps it with a mutex-guarded record of progress and push status, which the run
 * loop's hooks update. The coroutine spawned by start_keep_alive asks making_progress before each
 * WATCHDOG=1 and ends after stopping has been called. watchdog_interval and format_status_line are
 * pure helpers that can be tested alone.
 */
#include "service_notify.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

namespace pelmora {

ServiceNotifier::ServiceNotifier(std::string_view address) {
  sockaddr_un probe{};
  // A path needs room for its terminating NUL; an abstract name does not.
  const bool is_path = address.starts_with('/');
  // A lone "@" is refused: an abstract name needs at least one byte after the marker.
  const bool is_abstract = address.starts_with('@') && address.size() > 1;
  if (!is_path && !is_abstract) return;
  // A path exactly as long as sun_path fails here because its NUL needs one more byte, while an
  // abstract name of that size still fits.
  if (address.size() + (is_path ? 1 : 0) > sizeof probe.sun_path) return;
  address_.assign(address);
  // The '@' becomes the leading NUL that marks an abstract name. The stored string keeps that
  // byte, so send copies it too.
  if (is_abstract) address_[0] = '\0';
  // If socket fails, fd_ stays -1, the notifier counts as unconnected and every send returns
  // false.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

ServiceNotifier ServiceNotifier::from_environment(const EnvironmentLookup& environment) {
  const auto address = environment(NOTIFY_SOCKET_ENV);
  if (!address) return ServiceNotifier();
  return ServiceNotifier(*address);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so its destructor cannot close the socket now owned here.
ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
  if (this != &other) {
    // The socket already held is closed before the other's is taken, so no descriptor is leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

bool ServiceNotifier::send(std::string_view message) const {
  if (fd_ < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // copy writes no NUL; the zero-initialised address already supplies a path's terminator.
  address_.copy(to.sun_path, address_.size());
  // A path's length includes its NUL; an abstract name is exactly its bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_.front() == '/' ? 1 : 0));
  while (true) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT turns a full queue into
    // EAGAIN, which returns false below.
    const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&to), length);
    // A datagram sent only in part counts as a failure.
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

namespace {

template <typename T>
std::optional<T> parse_decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  T value{};
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be digits: "12x", "" and "-1" all give nullopt.
  if (error != std::errc() || end != view.data() + view.size() || view.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* for_pid, long pid) {
  const auto interval = parse_decimal<std::uint64_t>(usec);
  // Zero means no watchdog. Values above INT64_MAX are refused so the signed cast below cannot
  // overflow.
  if (!interval || *interval == 0 || *interval > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // Without WATCHDOG_PID the interval applies; with an unparsable or foreign pid it belongs to
  // another process.
  if (for_pid != nullptr) {
    const auto meant_for = parse_decimal<long>(for_pid);
    if (!meant_for || *meant_for != pid) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*interval));
}

std::optional<std::chrono::microseconds> watchdog_interval_from_environment(
    const EnvironmentLookup& environment) {
  const auto usec = environment(WATCHDOG_USEC_ENV);
  const auto for_pid = environment(WATCHDOG_PID_ENV);
  return watchdog_interval(usec ? usec->c_str() : nullptr, for_pid ? for_pid->c_str() : nullptr,
                           static_cast<long>(::getpid()));
}

std::string format_status_line(const PushStatus& status) {
  // For example, pending 1 gives "1 Sample ausstehend" and pending 3 gives "3 Samples ausstehend".
  const std::string pending =
      fmt::format("{} {} ausstehend", status.pending, status.pending == 1 ? "Sample" : "Samples");
  if (!status.last_push_at) return fmt::format("Noch kein Push — {}", pending);
  const std::chrono::sys_seconds at{std::chrono::seconds(*status.last_push_at)};
  return fmt::format("Letzter Push {:%Y-%m-%dT%H:%M:%S}Z {} — {}", at,
                     status.last_push_ok ? "erfolgreich" : "fehlgeschlagen", pending);
}

ServiceReporter::ServiceReporter(ServiceNotifier notifier, std::optional<std::chrono::microseconds> watchdog,
                                 Clock clock)
    : notifier_(std::move(notifier)), watchdog_(watchdog), clock_(std::move(clock)) {}

// The caller holds mutex_. `before` lets READY=1 and the status line share one datagram.
void ServiceReporter::send_status_locked(std::string_view before) {
  std::string message(before);
  message += "STATUS=";
  message += format_status_line(status_);
  notifier_.send(message);
}

void ServiceReporter::started() {
  const std::lock_guard lock(mutex_);
  running_ = true;
  // Starts the first progress window now, so the keep-alive may fire at once.
  last_progress_ = clock_.monotonic();
  send_status_locked("READY=1\n");
}

void ServiceReporter::sampled() {
  const std::lock_guard lock(mutex_);
  last_progress_ = clock_.monotonic();
}

void ServiceReporter::pushed(bool delivered, std::size_t pending) {
  const std::lock_guard lock(mutex_);
  status_.last_push_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
  status_.last_push_ok = delivered;
  status_.pending = pending;
  // After STOPPING=1, no further status lines are sent.
  if (!stopping_) send_status_locked("");
}

void ServiceReporter::stopping() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  notifier_.send("STOPPING=1");
}

void ServiceReporter::reload_begun() {
  const std::lock_guard lock(mutex_);
  // MONOTONIC_USEC (CLOCK_MONOTONIC) lets the manager match the message to
  // its reload request.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  notifier_.send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", now.count()));
}

void ServiceReporter::reload_ended() {
  const std::lock_guard lock(mutex_);
  last_progress_ = clock_.monotonic();
  send_status_locked("READY=1\n");
}

void ServiceReporter::set_period(MonotonicClock::duration period) {
  const std::lock_guard lock(mutex_);
  // Progress is reset too, so time before the new period does not count against it.
  period_ = period;
  last_progress_ = clock_.monotonic();
}

bool ServiceReporter::making_progress(MonotonicClock::time_point now) const {
  const std::lock_guard lock(mutex_);
  if (!running_ || stopping_ || !watchdog_) return false;
  // For example, a 10 s period and a 30 s watchdog give a 15 s grace: progress must be at most 25
  // s old.
  const auto grace = std::chrono::duration_cast<MonotonicClock::duration>(*watchdog_ / 2);
  // A period too long to add to (a huge stored interval) never runs out.
  if (period_ > MonotonicClock::duration::max() - grace) return true;
  return now - last_progress_ <= period_ + grace;
}

bool ServiceReporter::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

bool ServiceReporter::keep_alive() {
  if (!making_progress(clock_.monotonic())) return false;
  return notifier_.send("WATCHDOG=1");
}

namespace {

// Every `every` until the stop: WATCHDOG=1 while the loop makes progress.
// The timer waits on the real clock, as the service manager's does.
asio::awaitable<void> keep_alive_loop(std::shared_ptr<ServiceReporter> reporter,
                                      std::chrono::microseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The stop is seen only on the next wake, at most `every` after stopping().
  while (!reporter->stopped()) {
    reporter->keep_alive();
    timer.expires_after(every);
    // Timer errors are ignored; the loop simply checks stopped() again.
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

void ServiceReporter::start_keep_alive(const asio::any_io_executor& executor) {
  if (!watchdog_ || !notifier_.connected()) return;
  // The 1 ms floor keeps a watchdog below 2 µs, whose half truncates to 0, from spinning the timer
  // without delay.
  const auto every = std::max<std::chrono::microseconds>(*watchdog_ / 2, std::chrono::milliseconds(1));
  // shared_from_this requires that a shared_ptr already owns the reporter. The coroutine's copy
  // keeps it alive until the loop ends.
  asio::co_spawn(executor, keep_alive_loop(shared_from_this(), every), asio::detached);
}

}  // namespace pelmora
