/*
 * Provides loopback HTTP test fixtures: a scripted HTTP/1.1 server (plain or TLS) that records
 * each request and answers from a queue of replies, a forward proxy that records requests, tunnels
 * CONNECT and forwards absolute-form requests, and helpers that mint a throwaway CA and server
 * certificate. Server and proxy each sit on a Listener, which accepts on a loopback port and runs
 * a handler for each connection on its own thread. Handlers parse messages with read_message over
 * a Stream that hides whether TLS is in use. Recorded state sits behind a mutex and condition
 * variable, so tests can wait for request or close counts. Stopping shuts down every tracked
 * socket so blocked reads return and threads can be joined.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pelmora::test {

namespace {

// ASCII-only folding, so header comparisons never depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Linear scan with case-insensitive names; when a header repeats, the first occurrence wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Reads errno at the throw, so nothing between the failing call and this one may change it (the
// Listener constructor restores it after close for this reason).
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reports only the oldest entry in the thread's OpenSSL error queue.
[[noreturn]] void throw_openssl(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

// ---------------------------------------------------------------------------
// A blocking byte stream over a socket, with or without TLS.

class Stream {
 public:
  // The Stream owns `ssl` and frees it, but never closes `fd`; descriptors belong to the Listener
  // or to the caller.
  explicit Stream(int fd, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }

  // > 0 bytes read, 0 at the end of the stream or on an error.
  std::size_t read(char* data, std::size_t size) {
    if (ssl_ != nullptr) {
      // Any non-positive SSL_read result, whether a clean close_notify or an error, collapses to
      // 0, so callers cannot tell the two apart.
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    while (true) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      // Interrupted reads are retried; every other error is reported as 0, the same as the end of
      // the stream.
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl_ != nullptr) {
        // SSL_write may write part of the data, so the loop keeps removing what was sent until
        // nothing is left.
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        // MSG_NOSIGNAL makes a send to a vanished peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // Ends the connection so the peer sees the end of the stream; the listener
  // closes the descriptor when it stops.
  void finish() {
    // SSL_shutdown sends close_notify first; the socket shutdown then makes the peer's reads
    // return end of stream and wakes any blocked local read.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// One HTTP/1.1 message read from a stream.
struct Message {
  // Exact bytes of the whole message, head and body, as received.
  std::string raw;
  // Head including the terminating blank line.
  std::string head;
  std::string start_line;
  Headers headers;
  std::string body;
};

// Reads one message: the head up to the empty line, then a body framed by
// content-length (responses without one run to the end of the stream).
// Bytes after the message stay in `buffer`.
std::optional<Message> read_message(Stream& stream, std::string& buffer, bool response,
                                    bool no_body = false) {
  // Reads arrive in 16 KiB chunks on the stack.
  char chunk[16384];
  std::size_t head_end;
  // The buffer is searched before reading, because a previous call may already have left a
  // complete pipelined head in it.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = stream.read(chunk, sizeof chunk);
    // End of stream before a full head, including a clean close between messages, yields nullopt,
    // which callers treat as the end of the connection.
    if (n == 0) return std::nullopt;
    buffer.append(chunk, n);
  }
  Message message;
  message.head = buffer.substr(0, head_end + 4);
  std::size_t line_start = 0;
  bool first = true;
  // head_end is the position of the final CRLF pair, so every line is found before it. For "GET /
  // HTTP/1.1\r\nHost: a\r\n\r\n", head_end is 23: the first pass takes "GET / HTTP/1.1" and moves
  // to 16, the second takes "Host: a" and moves to 25, and the loop stops.
  while (line_start < head_end) {
    std::size_t line_end = message.head.find("\r\n", line_start);
    const std::string line = message.head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      message.start_line = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    // A line without a colon becomes a header whose name is the whole line and whose value is
    // empty; names are kept untrimmed and in their original case.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    message.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t body_size = 0;
  bool until_end = false;
  // Only content-length frames a body; a request without it has an empty body.
  if (const auto length = find_header(message.headers, "content-length")) {
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), body_size);
    // The whole value must be digits: "12abc", a negative number or a value too large for size_t
    // makes the message unreadable.
    if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  } else if (response && !no_body) {
    // The status code starts at offset 9 of "HTTP/1.1 200 OK", and atoi stops at the following
    // space, giving 200; a start line shorter than 12 characters gives 0.
    const int status = message.start_line.size() >= 12 ? std::atoi(message.start_line.c_str() + 9) : 0;
    // 1xx, 204 and 304 never carry a body, and every other status without a length is read until
    // the peer closes. With no_body set, a response without content-length is taken as bodiless.
    until_end = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  }
  // For the example head above (head_end 23) with content-length 5, total is 23 + 4 + 5 = 32
  // bytes.
  const std::size_t total = head_end + 4 + body_size;
  while (until_end || buffer.size() < total) {
    const std::size_t n = stream.read(chunk, sizeof chunk);
    if (n == 0) {
      if (until_end) break;
      return std::nullopt;
    }
    buffer.append(chunk, n);
  }
  // A read-to-end body consumes everything received; otherwise only `total` bytes are taken.
  const std::size_t used = until_end ? buffer.size() : total;
  message.raw = buffer.substr(0, used);
  message.body = buffer.substr(head_end + 4, used - head_end - 4);
  // Bytes beyond this message stay for the next call, which is how pipelined requests on one
  // connection are split.
  buffer.erase(0, used);
  return message;
}

// The target is the text between the first and second spaces. A start line with no space gives the
// whole line as the method and an empty target; a missing second space lets the target run to the
// end.
RecordedRequest to_request(Message message, std::size_t connection) {
  RecordedRequest request;
  const auto first_space = message.start_line.find(' ');
  const auto second_space = message.start_line.find(' ', first_space + 1);
  request.method = message.start_line.substr(0, first_space);
  if (first_space != std::string::npos) {
    request.target = message.start_line.substr(first_space + 1, second_space - first_space - 1);
  }
  request.raw = std::move(message.raw);
  request.head = std::move(message.head);
  request.headers = std::move(message.headers);
  request.body = std::move(message.body);
  request.connection = connection;
  return request;
}

// For status 200, body "hi" and no headers this yields "HTTP/1.1 200 Scripted\r\ncontent-length:
// 2\r\n\r\n"; content-length and connection are added only when the script did not supply them.
std::string reply_head(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? std::string("Scripted") : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head.append(name).append(": ").append(value).append("\r\n");
  const bool bodiless =
      reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (!bodiless && !find_header(reply.headers, "content-length")) {
    head += "content-length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (reply.close && !find_header(reply.headers, "connection")) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// "127.0.0.1", "[::1]", "::1" or "localhost" with a port: the only places the
// proxy connects to.
int connect_loopback(std::string host, std::uint16_t port) {
  // "[::1]" loses its brackets and becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage address{};
  socklen_t length = 0;
  if (host == "127.0.0.1") {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else if (host == "::1") {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    // Any other host is refused with -1, the same result as a failed connect.
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "host:port" (the host possibly in brackets) split at the last colon.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view authority) {
  // Searching from the right skips the colons inside an IPv6 literal; a last colon before ']'
  // means no port, so "[::1]" gives nullopt.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos ||
      (authority.find(']') != std::string_view::npos && colon < authority.find(']'))) {
    return std::nullopt;
  }
  // atoi stops at the first non-digit, so "80x" gives 80, while an empty or zero port is rejected
  // on the next line.
  const int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  // The host keeps any brackets; connect_loopback strips them.
  return std::pair{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// ---------------------------------------------------------------------------
// Certificates

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Each call makes a fresh P-256 EC key.
Key generate_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw_openssl("EVP_EC_gen");
  return key;
}

// The context names the issuer so the authority key identifier can be taken from it; X509_add_ext
// stores its own copy, so the local extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw_openssl("X509V3_EXT_conf_nid");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` signed with `issuer_key`; `issuer` null makes it
// self-signed.
Cert make_certificate(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const std::string& common_name,
                      bool is_ca, const std::vector<std::string>& names) {
  Cert cert(X509_new());
  // Version value 2 is X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 64-bit random serial positive when encoded as an ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from one hour in the past to seven days ahead, so small clock differences do not make it
  // not-yet-valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  // For a self-signed certificate the certificate is its own signer, so the subject key identifier
  // is added first and the authority key identifier can then refer to the same key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt_names;
    for (const auto& name : names) {
      unsigned char address[16];
      const bool ip =
          inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
      if (!alt_names.empty()) alt_names += ",";
      alt_names += (ip ? "IP:" : "DNS:") + name;
    }
    // With no names the certificate has no subjectAltName extension.
    if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw_openssl("X509_sign");
  return cert;
}

// The callback returns OpenSSL's status (0 on failure); the file is closed before any throw.
void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw_errno("fopen");
  const int ok = write(file);
  std::fclose(file);
  if (ok == 0) throw_openssl("PEM_write");
}

}  // namespace

// All fields other than the status and location header keep their defaults.
Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("location", std::move(location));
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

TlsIdentity make_tls_identity(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  // The process-wide counter gives each call its own file prefix ("tls0-", "tls1-", ...), so
  // several identities can share one directory without overwriting each other.
  static std::atomic<int> counter{0};
  const std::string prefix = "tls" + std::to_string(counter++) + "-";
  const Key ca_key = generate_key();
  // The CA signs itself with its own key and carries no subject alternative names.
  const Cert ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "pelmora test CA", true, {});
  const Key key = generate_key();
  // The server certificate is signed by the CA key and lists `names` as its subject alternative
  // names.
  const Cert cert = make_certificate(key.get(), ca_key.get(), ca.get(), "pelmora test server", false, names);
  TlsIdentity identity{dir / (prefix + "ca.pem"), dir / (prefix + "server.pem"),
                       dir / (prefix + "server.key")};
  write_pem(identity.ca_file, [&](FILE* file) { return PEM_write_X509(file, ca.get()); });
  write_pem(identity.cert_file, [&](FILE* file) { return PEM_write_X509(file, cert.get()); });
  // The private key is written without a cipher, so it can be loaded without a passphrase.
  write_pem(identity.key_file, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
}

// ---------------------------------------------------------------------------
// Listener: accepts on a loopback port and hands each connection to a thread
// of its own. Stopping shuts every socket down, which wakes blocked reads.

class Listener {
 public:
  using Handler = std::function<void(int fd, std::size_t connection)>;

  // The zeroed address leaves the port at 0, so the kernel picks a free port, which getsockname
  // reads back below.
  Listener(bool ipv6, Handler handler) : handler_(std::move(handler)) {
    // TLS writes to a peer that has gone would otherwise end the test process.
    static std::once_flag ignore_sigpipe;
    // SIGPIPE is ignored once for the whole process, whichever listener is built first.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw_errno("socket");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    // A backlog of 64 lets many test clients connect before the accept thread catches up.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
      throw_errno("bind");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  // Starts accepting. Apart from the constructor, so that the handler's
  // owner has stored the listener before a connection thread can use it:
  // starting the thread orders that store before its reads.
  void start() {
    // The thread captures `this`, so the Listener must stay in place until stop has joined it.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Listener() { stop(); }

  std::uint16_t port() const { return port_; }

  // Sleeps for `duration` unless the listener stops first; false if it did.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
  }

  // A socket the handler opened itself, shut down and closed on stop.
  bool track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    fds_.push_back(fd);
    return true;
  }

  // Safe to call more than once; the destructor calls it again after an owner already has. Order
  // matters: mark stopping and shut down sockets, wake paused handlers, wake accept, join the
  // accept thread so no worker can be added, sweep again, join workers, and only then close
  // descriptors so no thread uses a reused descriptor number.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    // Wakes accept() on Linux.
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
      // Sockets accepted after the first sweep.
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers) worker.join();
    // Every other thread has been joined, so fds_ is read without the lock.
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
    ::close(fd_);
  }

 private:
  void accept_loop() {
    // Connections are numbered from 1 in the order they were accepted.
    std::size_t count = 0;
    while (true) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Interrupted or aborted accepts are retried; any other error, including the one caused by
        // stop's shutdown, ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Holding the mutex while checking stopping_ and registering the socket and worker means
      // stop either sees them in its second sweep or this loop closes the socket itself.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Answers go out at once, not held back for the peer's acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(fd);
      const std::size_t connection = ++count;
      // The worker captures `this`, which stop keeps valid by joining every worker.
      workers_.emplace_back([this, fd, connection] {
        try {
          handler_(fd, connection);
        } catch (const std::exception& error) {
          // A thread must not end the test process; the test sees the
          // missing answer.
          std::fprintf(stderr, "loopback server: %s\n", error.what());
        }
      });
    }
  }

  Handler handler_;
  // Listening socket, closed at the end of stop.
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  // Worker threads, one per accepted connection, joined by stop.
  std::vector<std::thread> workers_;
  // Accepted sockets plus those added by track, all shut down and closed on stop.
  std::vector<int> fds_;
};

// ---------------------------------------------------------------------------

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// Shared state of one server, guarded by `mutex`; `arrived` is notified when a request is recorded
// or a connection closes.
struct LoopbackServer::State {
  ServerOptions options;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Replies consumed in order, one per request, across all connections.
  std::deque<Reply> script;
  // Sent once the script is empty.
  Reply fallback;
  std::vector<RecordedRequest> requests;
  // Counts connections whose handler started, including those that later fail the TLS handshake.
  std::size_t connections = 0;
  std::size_t closed = 0;
  std::size_t tls_failures = 0;
};

// TLS is configured before the listener exists, so a set-up failure throws before any thread
// starts.
LoopbackServer::LoopbackServer(std::vector<Reply> script, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->script.assign(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end()));
  if (const auto& tls = state_->options.tls) {
    state_->tls.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = state_->tls.get();
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw_openssl("server TLS set-up");
    }
    // TLS 1.2 is the lowest version offered; a tls_max_version of 0 leaves the upper bound unset.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (state_->options.tls_max_version != 0)
      SSL_CTX_set_max_proto_version(context, state_->options.tls_max_version);
  }
  // The handler reaches serve through `this`; start runs only after listener_ is assigned, so
  // serve can already call listener_->pause.
  listener_ = std::make_unique<Listener>(state_->options.ipv6,
                                         [this](int fd, std::size_t connection) { serve(fd, connection); });
  listener_->start();
}

// Stopping joins every serve thread while state_ and listener_ still exist.
LoopbackServer::~LoopbackServer() { listener_->stop(); }

std::uint16_t LoopbackServer::port() const { return listener_->port(); }

// IPv6 hosts are bracketed, giving "[::1]:8080" rather than "::1:8080".
std::string LoopbackServer::authority() const {
  return (state_->options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
}

std::string LoopbackServer::origin() const {
  return (state_->options.tls ? "https://" : "http://") + authority();
}

std::string LoopbackServer::url(std::string_view path_and_query) const {
  return origin() + std::string(path_and_query);
}

void LoopbackServer::add_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void LoopbackServer::set_fallback(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

// Returns false if fewer than `count` requests were recorded within the limit.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

// Returns a copy, so the caller can read it while handlers keep appending.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Returns false if fewer than `count` connections have finished within the limit.
bool LoopbackServer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->closed >= count; });
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t LoopbackServer::tls_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->tls_failures;
}

// Handles one connection: optional TLS handshake, then a loop that records each request, takes the
// next scripted reply or the fallback, and answers unless told otherwise.
void LoopbackServer::serve(int fd, std::size_t connection) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->connections;
  }
  // Counted once the connection is shut down, whichever way serving ends.
  struct Closed {
    State& state;
    ~Closed() {
      {
        std::lock_guard lock(state.mutex);
        ++state.closed;
      }
      state.arrived.notify_all();
    }
  };
  const Closed closed{*state_};
  SSL* ssl = nullptr;
  if (state_->tls) {
    ssl = SSL_new(state_->tls.get());
    SSL_set_fd(ssl, fd);
    // A failed handshake records no request; the SSL object is freed here because no Stream owns
    // it yet.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard lock(state_->mutex);
      ++state_->tls_failures;
      return;
    }
  }
  Stream stream(fd, ssl);
  std::string buffer;
  // Ends when the peer closes, a message cannot be parsed, or stop shuts the socket down.
  while (auto message = read_message(stream, buffer, false)) {
    Reply reply;
    {
      std::lock_guard lock(state_->mutex);
      // The request is recorded before the reply is chosen, so it appears even if answering later
      // fails.
      state_->requests.push_back(to_request(std::move(*message), connection));
      if (!state_->script.empty()) {
        reply = std::move(state_->script.front());
        state_->script.pop_front();
      } else {
        reply = state_->fallback;
      }
      // `answered` holds the status that was chosen, not proof that it reached the client.
      if (!state_->options.silent) state_->requests.back().answered = reply.status;
    }
    state_->arrived.notify_all();
    // A silent server keeps reading and recording but never answers.
    if (state_->options.silent) continue;
    // Waits the scripted delay; stopping cuts it short and ends the connection without an answer.
    if (!listener_->pause(reply.delay)) break;
    // Raw bytes go out verbatim and the connection then ends, whatever the close flag says.
    if (reply.raw) {
      stream.write(*reply.raw);
      break;
    }
    // With a body delay the head goes out first and the body after the pause, so a client sees a
    // response stall partway through.
    if (reply.body_delay.count() > 0) {
      if (!stream.write(reply_head(reply)) || !listener_->pause(reply.body_delay)) break;
      if (!stream.write(reply.body) || reply.close) break;
    } else if (!stream.write(reply_head(reply) + reply.body) || reply.close) {
      break;
    }
  }
  stream.finish();
}

// ---------------------------------------------------------------------------

struct LoopbackProxy::State {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
};

// The proxy always listens on IPv4 loopback.
LoopbackProxy::LoopbackProxy() : state_(std::make_shared<State>()) {
  listener_ =
      std::make_unique<Listener>(false, [this](int fd, std::size_t connection) { serve(fd, connection); });
  listener_->start();
}

LoopbackProxy::~LoopbackProxy() { listener_->stop(); }

std::uint16_t LoopbackProxy::port() const { return listener_->port(); }

std::string LoopbackProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

bool LoopbackProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

std::vector<RecordedRequest> LoopbackProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

namespace {

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  char chunk[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      // A Stream without SSL is only a send wrapper here; its destructor does not close the
      // descriptor.
      Stream peer(fds[1 - i].fd);
      if (!peer.write(std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// Handles one client connection: each request is recorded, then either tunnelled (CONNECT) or
// forwarded to a loopback upstream, and any failure ends the connection.
void LoopbackProxy::serve(int fd, std::size_t connection) {
  Stream client(fd);
  std::string buffer;
  int upstream = -1;
  std::string upstream_authority;
  // Error answers carry connection: close, and each use is followed by ending the loop.
  auto fail = [&](const char* status) {
    client.write(std::string("HTTP/1.1 ") + status + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  };
  while (auto message = read_message(client, buffer, false)) {
    RecordedRequest request = to_request(std::move(*message), connection);
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(request);
    }
    state_->arrived.notify_all();

    if (request.method == "CONNECT") {
      const auto target = split_authority(request.target);
      const int tunnel = target ? connect_loopback(target->first, target->second) : -1;
      // The tunnel socket is tracked so stop can shut it down and close it.
      if (tunnel < 0 || !listener_->track(tunnel)) {
        fail("502 Bad Gateway");
        break;
      }
      if (!client.write("HTTP/1.1 200 Connection established\r\n\r\n")) break;
      // Bytes the client sent right after the CONNECT request, such as an early TLS ClientHello,
      // are passed on before relaying starts.
      if (!buffer.empty() && !Stream(tunnel).write(buffer)) break;
      relay(fd, tunnel);
      ::shutdown(tunnel, SHUT_RDWR);
      break;
    }

    // Plain forwarding: "http://authority/path" becomes "/path" upstream.
    constexpr std::string_view SCHEME = "http://";
    // Only absolute-form http targets can be forwarded; anything else gets 400.
    if (!request.target.starts_with(SCHEME)) {
      fail("400 Bad Request");
      break;
    }
    const auto path_start = request.target.find('/', SCHEME.size());
    const std::string authority = request.target.substr(SCHEME.size(), path_start - SCHEME.size());
    const std::string path = path_start == std::string::npos ? "/" : request.target.substr(path_start);
    // The upstream connection is reused while the authority stays the same; changing it shuts the
    // old one down, and the listener closes it on stop.
    if (upstream < 0 || authority != upstream_authority) {
      if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
      const auto target = split_authority(authority);
      upstream = target ? connect_loopback(target->first, target->second) : -1;
      if (upstream < 0 || !listener_->track(upstream)) {
        fail("502 Bad Gateway");
        break;
      }
      upstream_authority = authority;
    }
    // The request line is rebuilt with the origin-form path; proxy-* headers such as
    // proxy-authorization are dropped and all others, host included, pass through.
    std::string forwarded = request.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      if (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-")) continue;
      forwarded.append(name).append(": ").append(value).append("\r\n");
    }
    forwarded += "\r\n" + request.body;
    Stream server(upstream);
    // The response buffer is per request, so any bytes after the response are discarded.
    std::string response_buffer;
    if (!server.write(forwarded)) break;
    // Parsed as a response, so a body without content-length is read until the upstream closes.
    auto response = read_message(server, response_buffer, true);
    if (!response || !client.write(response->raw)) break;
  }
  if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  client.finish();
}

// Returns a loopback port that was free a moment ago and has nothing listening once the socket is
// closed, though the port is not reserved and something else may bind it later.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace pelmora::test
