#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "error.hpp"
#include "logging.hpp"
#include "url.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace {

// Redirects followed in a row before the request fails.
constexpr int MAX_REDIRECTS = 10;
// A body the caller does not keep (a redirect's, or one that is dropped) is
// read and discarded up to this size, so its connection can carry the next
// request; a longer one is cut off and its connection closed.
constexpr curl_off_t DISCARD_LIMIT_BYTES = curl_off_t{64} * 1024;
// How long a new request waits for a dropped body still arriving before the
// body is given up and its connection closed.
constexpr std::chrono::milliseconds DRAIN_GRACE{500};
// Zero timeouts curl may ask for in a row that are run at once, before the
// next one waits for the timer.
constexpr int MAX_IMMEDIATE_RUNS = 16;
// TLS 1.2 at least, up to the newest the library offers (1.3).
constexpr long TLS_VERSIONS =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);

// Registered status codes and their phrases, in ascending order.
constexpr std::pair<int, std::string_view> REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// ---------------------------------------------------------------------------
// Small text helpers

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A header name must be a token: visible ASCII without separators.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Control bytes other than tab would end or split the header line.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Basic base64(user:password)" from a URL's (percent-encoded) user information.
std::optional<std::string> basic_credentials(const Url& url) {
  if (url.username.empty() && url.password.empty()) return std::nullopt;
  return "Basic " + base64(percent_decode(url.username) + ":" + percent_decode(url.password));
}

// The URL as curl is given it: no user information, no fragment.
std::string curl_url_text(const Url& url) {
  std::string text = url.scheme + "://" + url.host.value_or("");
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path_and_query();
  return text;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Upper-case variable first, then lower-case; an empty value counts as unset,
// as it does for most programs that read these variables.
std::optional<std::string> proxy_variable(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = environment(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Settings read once when the client is built

struct ProxySetting {
  std::string variable;                      // where it came from, for messages
  std::string curl_url;                      // scheme://host:port, no credentials
  std::optional<std::string> authorization;  // "Basic …" for an HTTP(S) proxy
  std::string socks_user, socks_password;    // SOCKS authenticates in its own protocol
};

struct ProxyConfig {
  std::optional<ProxySetting> http, https;
  std::string no_proxy;
};

ProxySetting parse_proxy(const std::string& variable, const std::string& value) {
  // A bare "host:port" means an HTTP proxy.
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto url = parse_url(text);
  static constexpr std::string_view SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (!url || !url->host || url->host->empty() ||
      std::find(std::begin(SCHEMES), std::end(SCHEMES), url->scheme) == std::end(SCHEMES)) {
    throw Error("builder error", {fmt::format("invalid proxy URL in {}", variable)});
  }
  ProxySetting proxy;
  proxy.variable = variable;
  proxy.curl_url = url->scheme + "://" + *url->host;
  if (const auto port = url->port_or_default()) proxy.curl_url += ":" + std::to_string(*port);
  if (url->scheme.starts_with("socks")) {
    proxy.socks_user = percent_decode(url->username);
    proxy.socks_password = percent_decode(url->password);
  } else {
    proxy.authorization = basic_credentials(*url);
  }
  return proxy;
}

ProxyConfig read_proxy_config() {
  ProxyConfig config;
  // A CGI program sees the client's "Proxy:" request header as HTTP_PROXY, so
  // under a web server (REQUEST_METHOD set) the variables are not trusted.
  if (environment("REQUEST_METHOD")) return config;
  const auto all = proxy_variable("ALL_PROXY", "all_proxy");
  const auto http = proxy_variable("HTTP_PROXY", "http_proxy");
  const auto https = proxy_variable("HTTPS_PROXY", "https_proxy");
  if (http) {
    config.http = parse_proxy("HTTP_PROXY", *http);
  } else if (all) {
    config.http = parse_proxy("ALL_PROXY", *all);
  }
  if (https) {
    config.https = parse_proxy("HTTPS_PROXY", *https);
  } else if (all) {
    config.https = parse_proxy("ALL_PROXY", *all);
  }
  config.no_proxy = proxy_variable("NO_PROXY", "no_proxy").value_or("");
  return config;
}

struct TrustConfig {
  std::string ca_file;  // empty: none
  std::string ca_dir;   // empty: none
};

// libcurl does not read SSL_CERT_FILE and SSL_CERT_DIR itself, so the client
// does, falling back to the distributions' usual places.
TrustConfig read_trust_config() {
  static constexpr const char* BUNDLES[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  static constexpr const char* DIRECTORIES[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  TrustConfig trust;
  std::error_code ec;
  if (auto file = environment("SSL_CERT_FILE"); file && !file->empty()) {
    trust.ca_file = *file;
  } else {
    for (const char* bundle : BUNDLES) {
      if (std::filesystem::is_regular_file(bundle, ec)) {
        trust.ca_file = bundle;
        break;
      }
    }
  }
  if (auto dir = environment("SSL_CERT_DIR"); dir && !dir->empty()) {
    trust.ca_dir = *dir;
  } else {
    for (const char* directory : DIRECTORIES) {
      if (std::filesystem::is_directory(directory, ec)) {
        trust.ca_dir = directory;
        break;
      }
    }
  }
  return trust;
}

// ---------------------------------------------------------------------------
// One request as the caller made it, validated

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Url url;
  HeaderList headers;  // the caller's, names in lower case
  std::string body;
  BodyPolicy body_policy;
};

// Headers whose values come from the request itself; a caller's would
// contradict the framing or the target.
bool is_client_owned(std::string_view name) {
  static constexpr std::string_view OWNED[] = {"host",    "content-length", "transfer-encoding", "connection",
                                               "expect",  "keep-alive",     "proxy-connection",  "te",
                                               "upgrade", "trailer"};
  return std::find(std::begin(OWNED), std::end(OWNED), name) != std::end(OWNED);
}

// `url` is the parse of `url_text`.
Request validate_request(std::string_view url_text, std::optional<Url> url, HeaderList headers,
                         std::string body, BodyPolicy body_policy) {
  if (!url) {
    // Text that parses against a base is a relative reference.
    const auto base = parse_url("http://base.invalid/");
    const bool relative = base && parse_url(url_text, &*base);
    throw Error("builder error", {relative ? "relative URL without a base" : "invalid URL"});
  }
  if (url->scheme != "http" && url->scheme != "https") {
    throw Error(fmt::format("builder error for url ({})", url->href_redacted()),
                {fmt::format("URL scheme is not allowed: {}", url->scheme)});
  }
  if (!url->host || url->host->empty()) {
    throw Error(fmt::format("builder error for url ({})", url->href_redacted()), {"URL has no host"});
  }
  for (auto& [name, value] : headers) {
    if (!is_token(name)) throw Error("builder error", {"invalid HTTP header name"});
    name = to_lower(name);
    if (!is_valid_header_value(value)) {
      throw Error("builder error", {fmt::format("invalid HTTP header value for {}", name)});
    }
    if (is_client_owned(name)) {
      throw Error("builder error", {fmt::format("the {} header is set by the client", name)});
    }
  }
  return Request{std::move(*url), std::move(headers), std::move(body), body_policy};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return header.first == name; });
}

// ---------------------------------------------------------------------------
// curl handles

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A list of header lines as curl takes them: "name: value", or "name;" for an
// empty value (curl reads "name:" alone as "do not send name").
class HeaderLines {
 public:
  void add_raw(const std::string& line) {
    curl_slist* appended = curl_slist_append(list_.get(), line.c_str());
    if (appended == nullptr) throw std::bad_alloc();
    if (!list_) list_.reset(appended);
  }
  void add(std::string_view name, std::string_view value) {
    const bool blank = std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
    add_raw(blank ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  curl_slist* get() const { return list_.get(); }

 private:
  CurlSlist list_;
};

void init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw Error("builder error", {curl_easy_strerror(result)});
}

// ---------------------------------------------------------------------------
// The transfer engine: curl's multi socket interface on Asio

using Outcome = std::variant<HttpResponse, Error>;

// The caller's completion, type-erased; it keeps the caller's executor busy
// until it is invoked, and is never invoked inline: it is queued as a
// continuation, so on a pool thread it runs next on that same thread instead
// of waking another one.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <typename Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(Outcome outcome) override {
    asio::defer(work_, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
};

enum class Method { Post, Get };

// What the body of the response being received is for.
enum class BodyUse {
  Undecided,  // head not complete yet
  Collect,    // the caller's body
  Discard,    // a redirect's body, or a dropped one after the caller has its answer
};

// Why a transfer was stopped from a callback.
enum class Stop { None, BodyTooLarge, DiscardLimit };

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, ProxyConfig proxies,
         TrustConfig trust);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // On the strand: runs one request to its end and completes `completion`.
  void start(Request request, std::unique_ptr<Completion> completion);
  // On the strand: stops everything; nothing is called back afterwards.
  void shutdown();

 private:
  struct Socket {
    explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool read_pending = false;
    bool write_pending = false;
    bool released = false;
    // A connection's socket stays registered while the connection is idle in
    // curl's cache, until curl closes it; others are dropped when curl stops
    // watching them.
    bool connection = false;
    // The reactor watches for writability once a write wait has been made,
    // for as long as the registration lasts.
    bool write_registered = false;
  };

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t open_socket_callback(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket_callback(void* self, curl_socket_t fd);
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static int debug_callback(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);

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
  void settle();
  void collect_finished();

  void pump();
  void begin(Request request, std::unique_ptr<Completion> completion);
  void start_hop();
  void on_head_line(std::string_view line);
  void on_head_complete();
  void on_transfer_done(CURLcode code);
  void detach_easy();
  void finish(Outcome outcome);
  Error transfer_error(CURLcode code) const;
  void cleanup();

  asio::strand<asio::any_io_executor> strand_;
  std::chrono::milliseconds timeout_;
  ProxyConfig proxies_;
  TrustConfig trust_;

  CURLM* multi_ = nullptr;
  CurlEasy easy_;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Connection sockets curl opened through this engine and has not closed.
  std::set<curl_socket_t> connection_sockets_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  // What curl asked for last; the timer may be armed earlier than that (it is
  // only moved when the deadline comes closer) and then re-armed on expiry.
  std::optional<std::chrono::steady_clock::time_point> timer_wanted_;
  std::optional<std::chrono::steady_clock::time_point> timer_armed_;
  // curl asked for a zero timeout from inside one of its calls: run at once
  // once that call has returned.
  bool run_now_ = false;
  asio::steady_timer drain_timer_;
  std::uint64_t drain_generation_ = 0;
  bool drain_timer_armed_ = false;
  // Requests not started yet: behind a dropped body still being read.
  std::deque<std::pair<Request, std::unique_ptr<Completion>>> queue_;
  bool attached_ = false;  // easy_ is in multi_
  bool stopped_ = false;

  // The request in progress.
  std::optional<Request> request_;
  std::unique_ptr<Completion> completion_;  // null once the caller has its answer
  std::chrono::steady_clock::time_point deadline_;
  Url current_;
  Method method_ = Method::Post;
  int redirects_ = 0;
  HeaderLines header_lines_;
  HeaderLines proxy_header_lines_;

  // The response being received.
  int status_ = 0;
  std::optional<std::string> location_;
  BodyUse body_use_ = BodyUse::Undecided;
  bool final_head_ = false;
  std::string body_;
  curl_off_t discarded_bytes_ = 0;
  Stop stop_ = Stop::None;
};

template <typename T>
void setopt(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw Error("builder error", {curl_easy_strerror(code)});
}

Engine::Engine(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, ProxyConfig proxies,
               TrustConfig trust)
    : strand_(asio::make_strand(executor)),
      timeout_(timeout),
      proxies_(std::move(proxies)),
      trust_(std::move(trust)),
      timer_(strand_),
      drain_timer_(strand_) {
  init_curl_once();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_SSL) == 0) throw Error("builder error", {"libcurl has no TLS support"});
  multi_ = curl_multi_init();
  easy_.reset(curl_easy_init());
  if (multi_ == nullptr || !easy_) {
    cleanup();
    throw Error("builder error", {"cannot initialise libcurl"});
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

  CURL* easy = easy_.get();
  try {
    setopt(easy, CURLOPT_NOSIGNAL, 1L);
    setopt(easy, CURLOPT_ERRORBUFFER, error_text_.data());
    setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::header_callback);
    setopt(easy, CURLOPT_HEADERDATA, this);
    setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::write_callback);
    setopt(easy, CURLOPT_WRITEDATA, this);
    setopt(easy, CURLOPT_DEBUGFUNCTION, &Engine::debug_callback);
    setopt(easy, CURLOPT_DEBUGDATA, this);
    setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket_callback);
    setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket_callback);
    setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

    setopt(easy, CURLOPT_SSLVERSION, TLS_VERSIONS);
    setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(easy, CURLOPT_CAINFO, trust_.ca_file.empty() ? nullptr : trust_.ca_file.c_str());
    setopt(easy, CURLOPT_CAPATH, trust_.ca_dir.empty() ? nullptr : trust_.ca_dir.c_str());
    setopt(easy, CURLOPT_PROXY_SSLVERSION, TLS_VERSIONS);
    setopt(easy, CURLOPT_PROXY_CAINFO, trust_.ca_file.empty() ? nullptr : trust_.ca_file.c_str());
    setopt(easy, CURLOPT_PROXY_CAPATH, trust_.ca_dir.empty() ? nullptr : trust_.ca_dir.c_str());

    // Always explicit, so curl never consults the proxy variables itself.
    setopt(easy, CURLOPT_PROXY, "");
    setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  } catch (...) {
    cleanup();
    throw;
  }
}

Engine::~Engine() { cleanup(); }

void Engine::cleanup() {
  // Callbacks off first: curl may report sockets while it tears down, and
  // this object is going away.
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
  connection_sockets_.clear();
  if (multi_ != nullptr && easy_ && attached_) curl_multi_remove_handle(multi_, easy_.get());
  attached_ = false;
  easy_.reset();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void Engine::shutdown() {
  stopped_ = true;
  timer_.cancel();
  drain_timer_.cancel();
  completion_.reset();
  queue_.clear();
  cleanup();
}

// --- Sockets and the timer ---

int Engine::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* engine = static_cast<Engine*>(self);
  try {
    if (what == CURL_POLL_REMOVE) {
      engine->release_socket(fd);
    } else {
      engine->watch(fd, what);
    }
  } catch (const std::exception&) {
    return -1;  // curl fails the transfer
  }
  return 0;
}

curl_socket_t Engine::open_socket_callback(void* self, curlsocktype, curl_sockaddr* address) {
  auto* engine = static_cast<Engine*>(self);
  // As curl opens a socket itself.
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  try {
    // A descriptor still known under this number belonged to a socket that is
    // gone: the number was free to be handed out again.
    engine->forget_socket(fd);
    engine->connection_sockets_.insert(fd);
  } catch (const std::exception&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::close_socket_callback(void* self, curl_socket_t fd) {
  auto* engine = static_cast<Engine*>(self);
  engine->connection_sockets_.erase(fd);
  engine->forget_socket(fd);
  return ::close(fd) == 0 ? 0 : 1;
}

void Engine::watch(curl_socket_t fd, int what) {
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

void Engine::release_socket(curl_socket_t fd) {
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

void Engine::forget_socket(curl_socket_t fd) {
  const auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  found->second->released = true;
  // Deregisters from the reactor and aborts pending waits; the fd is curl's
  // to close.
  found->second->descriptor.release();
  sockets_.erase(found);
}

void Engine::arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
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

void Engine::on_socket_ready(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int direction,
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

int Engine::timer_callback(CURLM*, long timeout_ms, void* self) {
  static_cast<Engine*>(self)->set_timer(timeout_ms);
  return 0;
}

void Engine::set_timer(long timeout_ms) {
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

void Engine::want_timer(std::chrono::steady_clock::time_point due) {
  timer_wanted_ = due;
  if (timer_armed_ && *timer_armed_ <= due) return;
  arm_timer(due);
}

void Engine::arm_timer(std::chrono::steady_clock::time_point due) {
  const std::uint64_t generation = ++timer_generation_;
  timer_armed_ = due;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
    if (ec || self->stopped_ || generation != self->timer_generation_) return;
    self->timer_armed_.reset();
    self->on_timer();
  });
}

void Engine::on_timer() {
  if (!timer_wanted_) return;
  if (*timer_wanted_ > std::chrono::steady_clock::now()) {
    arm_timer(*timer_wanted_);
    return;
  }
  timer_wanted_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
  settle();
}

void Engine::socket_action(curl_socket_t fd, int mask) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
}

void Engine::settle() {
  // Zero timeouts asked for meanwhile run here, a bounded number of times in
  // a row; beyond that through the timer, so other handlers get their turn.
  for (int round = 0;; ++round) {
    if (stopped_ || multi_ == nullptr) return;
    collect_finished();
    if (!run_now_) return;
    run_now_ = false;
    if (round >= MAX_IMMEDIATE_RUNS) {
      want_timer(std::chrono::steady_clock::now());
      return;
    }
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }
}

void Engine::collect_finished() {
  if (multi_ == nullptr) return;
  std::optional<CURLcode> done;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) done = message->data.result;
  }
  if (done) on_transfer_done(*done);
  // Outside curl's callbacks: the next request may start now.
  pump();
}

// --- One request ---

void Engine::start(Request request, std::unique_ptr<Completion> completion) {
  if (stopped_) return;
  queue_.emplace_back(std::move(request), std::move(completion));
  settle();
}

void Engine::pump() {
  // One request at a time: a caller's request runs to its answer first.
  if (stopped_ || queue_.empty() || completion_) return;
  if (attached_) {
    // A dropped body is still being read: let it finish, for a moment, so
    // its connection can carry the next request.
    if (!drain_timer_armed_) {
      drain_timer_armed_ = true;
      const std::uint64_t generation = ++drain_generation_;
      drain_timer_.expires_after(DRAIN_GRACE);
      drain_timer_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
        if (ec || self->stopped_ || generation != self->drain_generation_) return;
        self->drain_timer_armed_ = false;
        // Gives up on the body; curl closes its connection.
        self->detach_easy();
        self->settle();
      });
    }
    return;
  }
  if (drain_timer_armed_) {
    drain_timer_armed_ = false;
    ++drain_generation_;
    drain_timer_.cancel();
  }
  auto [request, completion] = std::move(queue_.front());
  queue_.pop_front();
  begin(std::move(request), std::move(completion));
}

void Engine::begin(Request request, std::unique_ptr<Completion> completion) {
  request_ = std::move(request);
  completion_ = std::move(completion);
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  current_ = request_->url;
  method_ = Method::Post;
  redirects_ = 0;
  start_hop();
}

void Engine::start_hop() {
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    finish(Error(fmt::format("error sending request for url ({})", current_.href_redacted()),
                 {"operation timed out"}));
    return;
  }
  CURL* easy = easy_.get();
  const Request& request = *request_;
  const bool same_origin_as_first = same_origin(current_, request.url);

  // curl rewrites a custom host header to "Host:" unless an empty "Host:"
  // comes first; the empty Expect and Proxy-Connection entries stop curl's own.
  HeaderLines headers;
  headers.add_raw("Host:");
  headers.add("host", current_.host_with_port());
  headers.add_raw("Expect:");
  headers.add_raw("Proxy-Connection:");
  if (!has_header(request.headers, "accept")) headers.add("accept", "*/*");
  if (method_ == Method::Post) {
    if (!has_header(request.headers, "content-type")) headers.add("content-type", "application/json");
    headers.add("content-length", std::to_string(request.body.size()));
  }
  // Credentials go only where the request was first sent; user information of
  // a redirect target is that target's own.
  std::optional<std::string> basic = basic_credentials(current_);
  if (!basic && same_origin_as_first) basic = basic_credentials(request.url);
  if (basic) headers.add("authorization", *basic);
  for (const auto& [name, value] : request.headers) {
    if (name == "authorization" && !same_origin_as_first) continue;
    if (method_ == Method::Get && name == "content-type") continue;
    headers.add(name, value);
  }

  const ProxySetting* proxy = nullptr;
  if (current_.scheme == "https" && proxies_.https) proxy = &*proxies_.https;
  if (current_.scheme == "http" && proxies_.http) proxy = &*proxies_.http;
  // Proxy headers go into the CONNECT request of a tunnel, and are added to a
  // plain request forwarded by the proxy, which has its own host header.
  HeaderLines proxy_headers;
  if (current_.scheme == "https") {
    proxy_headers.add(
        "host", fmt::format("{}:{}", current_.host.value_or(""), current_.port_or_default().value_or(443)));
    proxy_headers.add_raw("Proxy-Connection:");
  }
  if (proxy != nullptr && proxy->authorization)
    proxy_headers.add("proxy-authorization", *proxy->authorization);
  // The easy handle keeps pointers to the lists and the body.
  header_lines_ = std::move(headers);
  proxy_header_lines_ = std::move(proxy_headers);
  const auto optional_text = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };

  try {
    setopt(easy, CURLOPT_URL, curl_url_text(current_).c_str());
    if (method_ == Method::Post) {
      setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    setopt(easy, CURLOPT_HTTPHEADER, header_lines_.get());
    setopt(easy, CURLOPT_PROXYHEADER, proxy_header_lines_.get());
    setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy->curl_url.c_str() : "");
    // Unset unless a SOCKS proxy needs them: an empty user name would make
    // curl send proxy credentials of its own.
    setopt(easy, CURLOPT_PROXYUSERNAME, proxy != nullptr ? optional_text(proxy->socks_user) : nullptr);
    setopt(easy, CURLOPT_PROXYPASSWORD, proxy != nullptr ? optional_text(proxy->socks_password) : nullptr);
    setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    setopt(easy, CURLOPT_VERBOSE, log_enabled(Level::Debug, "curl") ? 1L : 0L);
  } catch (const Error& error) {
    finish(Error::wrap(fmt::format("error sending request for url ({})", current_.href_redacted()), error));
    return;
  }

  status_ = 0;
  location_.reset();
  body_use_ = BodyUse::Undecided;
  final_head_ = false;
  body_.clear();
  discarded_bytes_ = 0;
  stop_ = Stop::None;
  error_text_[0] = '\0';

  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) {
    finish(Error(fmt::format("error sending request for url ({})", current_.href_redacted()),
                 {curl_multi_strerror(added)}));
    return;
  }
  attached_ = true;
}

std::size_t Engine::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<Engine*>(self)->on_head_line(std::string_view(data, size * count));
  return size * count;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void Engine::on_head_line(std::string_view line) {
  // Trailers of a chunked body come this way too, after the head.
  if (body_use_ != BodyUse::Undecided && !line.starts_with("HTTP/")) return;
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx, for instance) starts from scratch.
    status_ = 0;
    location_.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return;
        status = status * 10 + (c - '0');
      }
      status_ = status;
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    on_head_complete();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (iequals(line.substr(0, colon), "location") && !location_) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    location_ = std::string(value);
  }
}

void Engine::on_head_complete() {
  if (status_ >= 100 && status_ < 200) return;  // an interim response; the real one follows
  if (is_redirect(status_) && location_) {
    body_use_ = BodyUse::Discard;
    return;
  }
  final_head_ = true;
  const BodyPolicy& policy = request_->body_policy;
  const bool success = status_ >= 200 && status_ <= 299;
  if (policy.read && (success || !policy.success_only)) {
    body_use_ = BodyUse::Collect;
    return;
  }
  // Dropped: the caller has its answer now; the body is drained in the
  // background so the connection can be used again.
  body_use_ = BodyUse::Discard;
  finish(HttpResponse{.status = status_, .body = {}});
}

std::size_t Engine::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* engine = static_cast<Engine*>(self);
  const std::size_t length = size * count;
  if (engine->body_use_ == BodyUse::Collect) {
    const std::size_t max_bytes = engine->request_->body_policy.max_bytes;
    if (engine->body_.size() + length > max_bytes) {
      engine->stop_ = Stop::BodyTooLarge;
      return 0;  // curl fails the transfer with a write error
    }
    engine->body_.append(data, length);
    return length;
  }
  engine->discarded_bytes_ += static_cast<curl_off_t>(length);
  if (engine->discarded_bytes_ > DISCARD_LIMIT_BYTES) {
    engine->stop_ = Stop::DiscardLimit;
    return 0;
  }
  return length;
}

int Engine::debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Only curl's own remarks: header and data lines carry credentials.
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log_event(Level::Debug, "curl", text);
  return 0;
}

void Engine::detach_easy() {
  if (attached_) {
    curl_multi_remove_handle(multi_, easy_.get());
    attached_ = false;
  }
}

Error Engine::transfer_error(CURLcode code) const {
  if (code == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out");
  const std::string_view text = error_text_.data();
  return Error(text.empty() ? std::string(curl_easy_strerror(code)) : std::string(text));
}

void Engine::on_transfer_done(CURLcode code) {
  detach_easy();
  if (!completion_) return;  // a dropped body has been read

  const bool redirect_head = !final_head_ && body_use_ == BodyUse::Discard;
  const bool redirect_complete = redirect_head && (code == CURLE_OK || stop_ == Stop::DiscardLimit);
  if (!redirect_complete) {
    if (stop_ == Stop::BodyTooLarge) {
      finish(Error("error decoding response body",
                   {fmt::format("response body exceeds {} bytes", request_->body_policy.max_bytes)}));
      return;
    }
    if (code != CURLE_OK) {
      const Error cause = transfer_error(code);
      if (final_head_) {
        finish(Error::wrap("error decoding response body", cause));
      } else {
        finish(
            Error::wrap(fmt::format("error sending request for url ({})", current_.href_redacted()), cause));
      }
      return;
    }
    finish(HttpResponse{.status = status_, .body = std::move(body_)});
    return;
  }

  const std::string redirect_error =
      fmt::format("error following redirect for url ({})", current_.href_redacted());
  if (redirects_ >= MAX_REDIRECTS) {
    finish(Error(redirect_error, {fmt::format("too many redirects (more than {})", MAX_REDIRECTS)}));
    return;
  }
  const auto next = parse_url(lossy_utf8(*location_), &current_);
  if (!next) {
    finish(Error(redirect_error, {"redirect location is not a valid URL"}));
    return;
  }
  if (next->scheme != "http" && next->scheme != "https") {
    finish(Error(redirect_error,
                 {fmt::format("redirect to a URL with scheme {} is not allowed", next->scheme)}));
    return;
  }
  if (!next->host || next->host->empty()) {
    finish(Error(redirect_error, {"redirect location has no host"}));
    return;
  }
  ++redirects_;
  // 301 and 302 turn a POST into a GET, as browsers do; 303 always does;
  // 307 and 308 repeat the request as it was.
  if (status_ == 301 || status_ == 302 || status_ == 303) method_ = Method::Get;
  current_ = *next;
  start_hop();
}

void Engine::finish(Outcome outcome) {
  if (completion_) {
    auto completion = std::move(completion_);
    completion->complete(std::move(outcome));
  }
}

// ---------------------------------------------------------------------------

template <typename Token>
auto async_run(std::shared_ptr<Engine> engine, Request request, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, std::shared_ptr<Engine> engine, Request request) {
        auto completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
        auto& strand = engine->strand();
        // Entered at once when the strand is free: the request starts on the
        // caller's thread instead of waking another one.
        asio::dispatch(strand, [engine = std::move(engine), request = std::move(request),
                                completion = std::move(completion)]() mutable {
          engine->start(std::move(request), std::move(completion));
        });
      },
      token, std::move(engine), std::move(request));
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~CurlHttpClient() override {
    // The engine is torn down on its strand; handlers still queued keep it
    // alive until they have run.
    try {
      auto& strand = engine_->strand();
      asio::post(strand, [engine = std::move(engine_)] { engine->shutdown(); });
    } catch (const std::exception&) {
      // Out of memory: the engine cleans up when its last handler is gone.
    }
  }

  asio::awaitable<HttpResponse> post_json(std::string_view url, HeaderList headers, std::string body,
                                          BodyPolicy body_policy) override {
    Request request = validate_request(url, parse(url), std::move(headers), std::move(body), body_policy);
    Outcome outcome = co_await async_run(engine_, std::move(request), asio::use_awaitable);
    if (auto* error = std::get_if<Error>(&outcome)) throw std::move(*error);
    co_return std::get<HttpResponse>(std::move(outcome));
  }

 private:
  // The run loop posts to the same URL every time: the last text and its
  // parse are kept, so the same text is parsed once.
  std::optional<Url> parse(std::string_view url_text) {
    const std::lock_guard lock(parsed_mutex_);
    if (!parsed_ || parsed_text_ != url_text) {
      parsed_ = parse_url(url_text);
      parsed_text_.assign(url_text);
    }
    return parsed_;
  }

  std::shared_ptr<Engine> engine_;
  std::mutex parsed_mutex_;
  std::string parsed_text_;
  std::optional<Url> parsed_;  // nullopt also when the text did not parse
};

}  // namespace

std::optional<std::string_view> reason_phrase(int status) {
  const auto found = std::lower_bound(std::begin(REASON_PHRASES), std::end(REASON_PHRASES), status,
                                      [](const auto& entry, int code) { return entry.first < code; });
  if (found == std::end(REASON_PHRASES) || found->first != status) return std::nullopt;
  return found->second;
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::unique_ptr<HttpClient> build_http_client(asio::any_io_executor executor,
                                              std::chrono::milliseconds timeout) {
  ProxyConfig proxies = read_proxy_config();
  TrustConfig trust = read_trust_config();
  auto engine = std::make_shared<Engine>(std::move(executor), timeout, std::move(proxies), std::move(trust));
  return std::make_unique<CurlHttpClient>(std::move(engine));
}

}  // namespace pelmora
