#pragma once

// Loopback HTTP servers for tests. Each runs on its own threads, bound to
// 127.0.0.1 (or ::1) on a port the kernel picks, and stops in its destructor.
//
//   LoopbackServer server({Reply::redirect(307, "/next"), Reply{.status = 201}});
//   ... send requests to server.url("/path") ...
//   ASSERT_TRUE(server.wait_for_requests(2));
//   server.requests()[1].raw  // the bytes as received: header case and order kept
//
// - Reply: one scripted answer. Replies are used in order, one per request;
//   once the script is used up the fallback answers (200, empty body, unless
//   changed with set_fallback).
// - ServerOptions: TLS, IPv6, or silent (accepts and reads, never answers).
// - Request bodies are framed by content-length (no chunked requests).
// - make_tls_identity: a CA and a server certificate made at test time, as PEM
//   files; point SSL_CERT_FILE at `ca_file` to trust the server.
// - LoopbackProxy: an HTTP proxy that tunnels CONNECT and forwards plain
//   requests, to loopback addresses only, and records what it received.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
  int status = 200;
  std::string reason{};  // "" sends "Scripted": clients must not depend on the text
  Headers headers{};     // as given; content-length is added unless present
  std::string body{};
  std::chrono::milliseconds delay{0};       // before the head is sent
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  bool close = false;                       // close the connection afterwards
  std::optional<std::string> raw{};         // these exact bytes instead, then close

  static Reply redirect(int status, std::string location);
};

// One request as a server or the proxy received it.
struct RecordedRequest {
  std::string raw;   // head and body, exactly as received
  std::string head;  // request line and header lines up to the empty line
  std::string method;
  std::string target;
  Headers headers;  // in order, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, then 2, …
  int answered = 0;            // the status of the reply chosen for it (0 from a silent server or the proxy)

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// PEM files of a fresh CA and of a server certificate it signed.
struct TlsIdentity {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// `names` become the certificate's subject alternative names: IP addresses
// where they parse as one, DNS names otherwise.
TlsIdentity make_tls_identity(const std::filesystem::path& dir,
                              const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});

struct ServerOptions {
  std::optional<TlsIdentity> tls{};
  int tls_max_version = 0;  // e.g. TLS1_2_VERSION to refuse 1.3; 0 for the default
  bool ipv6 = false;        // ::1 instead of 127.0.0.1
  bool silent = false;      // accept and read, never answer
};

class Listener;

class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<Reply> script = {}, ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:P" or "[::1]:P"
  std::string authority() const;
  // "http://127.0.0.1:P" (https with TLS)
  std::string origin() const;
  // origin() followed by `path_and_query`
  std::string url(std::string_view path_and_query = "/") const;

  void add_reply(Reply reply);
  void set_fallback(Reply reply);

  // True once `count` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<RecordedRequest> requests() const;
  // True once the server has shut down `count` connections (by a reply with
  // close or raw, or when the client closed); false after `limit`.
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections() const;   // accepted so far
  std::size_t tls_failures() const;  // TLS handshakes that did not complete

 private:
  struct State;
  void serve(int fd, std::size_t connection);
  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
};

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:P"
  std::string url() const;

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // CONNECT requests and forwarded requests, as the proxy received them.
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  void serve(int fd, std::size_t connection);
  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
};

// A port on 127.0.0.1 that was bound by the kernel and closed again, so
// nothing listens on it (for "connection refused" cases).
std::uint16_t closed_port();

}  // namespace pelmora::test
