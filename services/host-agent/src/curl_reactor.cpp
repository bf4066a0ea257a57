#include "curl_reactor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "error.hpp"

namespace pelmora {

namespace {

// Zero timeouts curl may ask for in a row that are run at once, before the
// next one waits for the timer.
constexpr int MAX_IMMEDIATE_RUNS = 16;

template <typename T>
void setopt(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw Error("builder error", {curl_easy_strerror(code)});
}

}  // namespace

CurlReactor::CurlReactor(asio::strand<asio::any_io_executor> strand, Events& events)
    : strand_(std::move(strand)), events_(&events), timer_(strand_) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw Error("builder error", {"cannot initialise libcurl"});
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlReactor::socket_callback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlReactor::timer_callback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlReactor::~CurlReactor() {
  // Asio's timer cancel() reports a failure by throwing, which its epoll
  // reactor never does; a destructor cannot pass it on.
  try {
    shutdown();
  } catch (const std::exception&) {
  }
  close();
}

void CurlReactor::prepare(CURL* easy) {
  setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlReactor::open_socket_callback);
  setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlReactor::close_socket_callback);
  setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

CURLMcode CurlReactor::add(CURL* easy) {
  if (multi_ == nullptr) return CURLM_BAD_HANDLE;
  return curl_multi_add_handle(multi_, easy);
}

void CurlReactor::remove(CURL* easy) {
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
}

void CurlReactor::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  events_ = nullptr;
  timer_.cancel();
  // Callbacks off first: curl may report sockets while it tears down, and
  // nobody listens any more.
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
  }
  for (auto& [fd, socket] : sockets_) {
    socket->released = true;
    // release(), not close(): the descriptor belongs to curl.
    socket->descriptor.release();
  }
  sockets_.clear();
}

void CurlReactor::close() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  connection_sockets_.clear();
}

// --- Sockets ---

int CurlReactor::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* reactor = static_cast<CurlReactor*>(self);
  try {
    if (what == CURL_POLL_REMOVE) {
      reactor->release_socket(fd);
    } else {
      reactor->watch(fd, what);
    }
  } catch (const std::exception&) {
    return -1;  // curl fails the transfer
  }
  return 0;
}

curl_socket_t CurlReactor::open_socket_callback(void* self, curlsocktype, curl_sockaddr* address) {
  auto* reactor = static_cast<CurlReactor*>(self);
  // As curl opens a socket itself.
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  try {
    // A descriptor still known under this number belonged to a socket that is
    // gone: the number was free to be handed out again.
    reactor->forget_socket(fd);
    reactor->connection_sockets_.insert(fd);
  } catch (const std::exception&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlReactor::close_socket_callback(void* self, curl_socket_t fd) {
  auto* reactor = static_cast<CurlReactor*>(self);
  reactor->connection_sockets_.erase(fd);
  reactor->forget_socket(fd);
  return ::close(fd) == 0 ? 0 : 1;
}

void CurlReactor::watch(curl_socket_t fd, int what) {
  auto found = sockets_.find(fd);
  if (found != sockets_.end() && found->second->write_registered && (what & CURL_POLL_OUT) == 0) {
    // A writable socket would wake the reactor on every new wait: registered
    // afresh for reading only (once a connection is set up, as a rule).
    forget_socket(fd);
    found = sockets_.end();
  }
  if (found == sockets_.end()) {
    auto socket = std::make_shared<Socket>(asio::posix::stream_descriptor(strand_, fd));
    socket->connection = connection_sockets_.contains(fd);
    found = sockets_.emplace(fd, std::move(socket)).first;
  }
  found->second->wanted = what;
  arm(found->second, fd);
}

void CurlReactor::release_socket(curl_socket_t fd) {
  const auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  if (found->second->connection && !found->second->write_registered) {
    // Kept registered for the connection's next request; a wait still
    // pending finds nothing wanted and ends there.
    found->second->wanted = 0;
    return;
  }
  forget_socket(fd);
}

void CurlReactor::forget_socket(curl_socket_t fd) {
  const auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  found->second->released = true;
  // Deregisters from the reactor and aborts pending waits; the fd is curl's
  // to close.
  found->second->descriptor.release();
  sockets_.erase(found);
}

void CurlReactor::arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
  if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->read_pending) {
    socket->read_pending = true;
    socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                  [self = shared_from_this(), socket, fd](const std::error_code& ec) {
                                    self->on_socket_ready(socket, fd, CURL_POLL_IN, ec);
                                  });
  }
  if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->write_pending) {
    socket->write_pending = true;
    socket->write_registered = true;
    socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                  [self = shared_from_this(), socket, fd](const std::error_code& ec) {
                                    self->on_socket_ready(socket, fd, CURL_POLL_OUT, ec);
                                  });
  }
}

void CurlReactor::on_socket_ready(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction,
                                  const std::error_code& ec) {
  (direction == CURL_POLL_IN ? socket->read_pending : socket->write_pending) = false;
  if (stopped_ || socket->released || ec == asio::error::operation_aborted) return;
  // A wait from before curl changed its interest: nothing to report.
  if ((socket->wanted & direction) == 0) return;
  int mask = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) mask = CURL_CSELECT_ERR;
  socket_action(fd, mask);
  if (!socket->released && !stopped_) arm(socket, fd);
  settle();
}

// --- The timer ---

int CurlReactor::timer_callback(CURLM*, long timeout_ms, void* self) {
  static_cast<CurlReactor*>(self)->set_timer(timeout_ms);
  return 0;
}

void CurlReactor::set_timer(long timeout_ms) {
  // Each call replaces the previous timeout. Cancelling a pending wait would
  // wake a thread for nothing, so an armed timer is left alone: on expiry it
  // finds nothing due, or re-arms for the later deadline.
  timer_wanted_.reset();
  if (timeout_ms < 0) return;
  if (timeout_ms == 0) {
    // curl must not be called from inside its own callback; settle() runs it
    // as soon as the call into curl has returned.
    run_now_ = true;
    return;
  }
  want_timer(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

void CurlReactor::want_timer(std::chrono::steady_clock::time_point due) {
  timer_wanted_ = due;
  if (timer_armed_ && *timer_armed_ <= due) return;
  arm_timer(due);
}

void CurlReactor::arm_timer(std::chrono::steady_clock::time_point due) {
  const std::uint64_t generation = ++timer_generation_;
  timer_armed_ = due;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
    if (ec || self->stopped_ || generation != self->timer_generation_) return;
    self->timer_armed_.reset();
    self->on_timer();
  });
}

void CurlReactor::on_timer() {
  if (!timer_wanted_) return;
  if (*timer_wanted_ > std::chrono::steady_clock::now()) {
    arm_timer(*timer_wanted_);
    return;
  }
  timer_wanted_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
  settle();
}

// --- Calls into curl ---

void CurlReactor::socket_action(curl_socket_t fd, int mask) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
}

void CurlReactor::settle() {
  // Zero timeouts asked for meanwhile run here, a bounded number of times in
  // a row; beyond that through the timer, so other handlers get their turn.
  for (int round = 0;; ++round) {
    if (stopped_ || multi_ == nullptr) return;
    collect_finished();
    if (stopped_) return;
    events_->on_settled();
    if (!run_now_) return;
    run_now_ = false;
    if (round >= MAX_IMMEDIATE_RUNS) {
      want_timer(std::chrono::steady_clock::now());
      return;
    }
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }
}

void CurlReactor::collect_finished() {
  int queued = 0;
  while (!stopped_ && multi_ != nullptr) {
    CURLMsg* message = curl_multi_info_read(multi_, &queued);
    if (message == nullptr) return;
    if (message->msg != CURLMSG_DONE) continue;
    // Copied out: the message does not survive the handle being removed.
    CURL* const easy = message->easy_handle;
    const CURLcode result = message->data.result;
    events_->on_transfer_done(easy, result);
  }
}

}  // namespace pelmora
