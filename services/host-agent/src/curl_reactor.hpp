#pragma once

// libcurl's multi socket interface driven by Asio: curl says which descriptors
// to watch and when to be called back, the reactor waits for exactly that on
// one strand and hands readiness and time-outs back to curl. It knows nothing
// of HTTP; whoever owns the transfers hears of finished ones through Events.
//
// Invariants (every member is touched on the strand only):
// - Descriptors are curl's. The reactor opens connection sockets for curl
//   (open callback) and closes them when curl says so (close callback), and
//   never otherwise: an entry's stream_descriptor is released, never closed.
// - An entry of `sockets_` exists while curl watches its descriptor; for a
//   connection socket that was never registered for writing it also stays
//   while the connection idles in curl's cache, until curl closes it (so the
//   next request on that connection needs no new registration). A descriptor
//   number curl opens again drops whatever entry the number still had.
// - Socket flags: `wanted` is what curl last asked for (0 while an idle
//   connection's entry is kept); `read_pending` / `write_pending` say that a
//   wait of that direction is outstanding (at most one each); `released`
//   says the entry is gone, and waits still pending end without calling
//   curl; `connection` says curl opened the socket through the reactor;
//   `write_registered` says a write wait has been made, so the registration
//   includes writability: such an entry is dropped and made afresh once curl
//   no longer wants to write, or every later wait would wake at once.
// - Timer: `timer_wanted_` is the deadline curl asked for last,
//   `timer_armed_` the one the Asio timer waits for, and armed <= wanted
//   whenever both are set: the timer is moved only when the deadline comes
//   closer, and an expiry before the wanted deadline re-arms for it.
// - `run_now_`: curl asked for a zero timeout from inside one of its calls;
//   settle() makes that call as soon as the current one has returned.

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace pelmora {

class CurlReactor : public std::enable_shared_from_this<CurlReactor> {
 public:
  // What the owner of the transfers hears, always outside curl's own calls.
  class Events {
   public:
    // A transfer curl has finished; it is still added to the reactor.
    virtual void on_transfer_done(CURL* easy, CURLcode result) = 0;
    // After each round of calls into curl: transfers may be added now.
    virtual void on_settled() = 0;

   protected:
    ~Events() = default;
  };

  // Throws Error when curl's multi handle cannot be made. `events` must stay
  // valid until shutdown().
  CurlReactor(asio::strand<asio::any_io_executor> strand, Events& events);
  ~CurlReactor();
  CurlReactor(const CurlReactor&) = delete;
  CurlReactor& operator=(const CurlReactor&) = delete;

  // Points the easy handle's socket open and close callbacks at the reactor,
  // so connection sockets are known by number. Throws Error.
  void prepare(CURL* easy);
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);

  // Runs what curl asked for meanwhile (finished transfers, zero timeouts)
  // and reports to Events. Call after every call into curl from outside.
  void settle();

  // No callbacks to curl or to Events afterwards; idempotent. Remove the
  // easy handles afterwards and then close().
  void shutdown();
  // Frees the multi handle; curl closes its cached connections now.
  void close();

 private:
  struct Socket {
    explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool read_pending = false;
    bool write_pending = false;
    bool released = false;
    bool connection = false;
    bool write_registered = false;
  };

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t open_socket_callback(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket_callback(void* self, curl_socket_t fd);

  void watch(curl_socket_t fd, int what);
  void release_socket(curl_socket_t fd);
  void forget_socket(curl_socket_t fd);
  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd);
  void on_socket_ready(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction,
                       const std::error_code& ec);
  void set_timer(long timeout_ms);
  void want_timer(std::chrono::steady_clock::time_point due);
  void arm_timer(std::chrono::steady_clock::time_point due);
  void on_timer();
  void socket_action(curl_socket_t fd, int mask);
  void collect_finished();

  asio::strand<asio::any_io_executor> strand_;
  Events* events_;
  CURLM* multi_ = nullptr;
  bool stopped_ = false;

  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Connection sockets curl opened through the reactor and has not closed.
  std::set<curl_socket_t> connection_sockets_;

  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> timer_wanted_;
  std::optional<std::chrono::steady_clock::time_point> timer_armed_;
  bool run_now_ = false;
};

}  // namespace pelmora
