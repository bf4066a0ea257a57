#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

#include "curl_reactor.hpp"
#include "error.hpp"
#include "http_parsers.hpp"
#include "http_policy.hpp"
#include "logging.hpp"
#include "url.hpp"

namespace pelmora {

namespace {

// A body the caller does not keep (a redirect's, or one that is dropped) is
// read and discarded up to this size, so its connection can carry the next
// request; a longer one is cut off and its connection closed.
constexpr curl_off_t DISCARD_LIMIT_BYTES = curl_off_t{64} * 1024;
// How long a new request waits for a dropped body still arriving before the
// body is given up and its connection closed.
constexpr std::chrono::milliseconds DRAIN_GRACE{500};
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

// The URL as curl is given it: no user information, no fragment.
std::string curl_url_text(const Url& url) {
  std::string text = url.scheme + "://" + url.host.value_or("");
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path_and_query();
  return text;
}

// ---------------------------------------------------------------------------
// Settings read once when the client is built

struct TrustConfig {
  std::string ca_file;  // empty: none
  std::string ca_dir;   // empty: none
};

// True when `dir` holds certificates under their subject-hash names
// ("5ad8a5d6.0"), so OpenSSL can look up each issuer there on demand.
bool has_hash_links(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit))
      return true;
  }
  return false;
}

// libcurl does not read SSL_CERT_FILE and SSL_CERT_DIR itself, so the client
// does. Either variable set: the store is exactly what they name. Neither:
// the system's, as its hashed directory where there is one (OpenSSL reads
// only the issuers a handshake needs), else its bundle. A store from a
// bundle alone is kept by curl between connections; one with a directory is
// built anew for each, which costs next to nothing for a directory but a
// full parse for a bundle, so the two are never combined by default.
TrustConfig read_trust_config(const EnvironmentLookup& environment) {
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
  const auto file = environment("SSL_CERT_FILE");
  const auto dir = environment("SSL_CERT_DIR");
  if (file && !file->empty()) trust.ca_file = *file;
  if (dir && !dir->empty()) trust.ca_dir = *dir;
  if (!trust.ca_file.empty() || !trust.ca_dir.empty()) return trust;

  for (const char* directory : DIRECTORIES) {
    if (has_hash_links(directory)) {
      trust.ca_dir = directory;
      return trust;
    }
  }
  std::error_code ec;
  for (const char* bundle : BUNDLES) {
    if (std::filesystem::is_regular_file(bundle, ec)) {
      trust.ca_file = bundle;
      break;
    }
  }
  return trust;
}

// ---------------------------------------------------------------------------
// One request as the caller made it, validated

struct Request {
  Url url;
  HeaderList headers;  // the caller's, names in lower case
  std::string body;
  BodyPolicy body_policy;
};

Error builder_error(const Url& url, std::string cause) {
  return Error(fmt::format("builder error for url ({})", url.href_redacted()), {std::move(cause)});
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
    throw builder_error(*url, fmt::format("URL scheme is not allowed: {}", url->scheme));
  }
  if (!url->host || url->host->empty()) {
    throw builder_error(*url, "URL has no host");
  }
  check_request_headers(headers);
  return Request{std::move(*url), std::move(headers), std::move(body), body_policy};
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

// Header lines (http_policy.hpp) as the list curl takes.
CurlSlist curl_header_list(const std::vector<std::string>& lines) {
  CurlSlist list;
  for (const std::string& line : lines) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) throw std::bad_alloc();
    if (!list) list.reset(appended);
  }
  return list;
}

void init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    // OpenSSL first, without its configuration file: the client sets every
    // TLS option it relies on itself, so openssl.cnf (and the providers and
    // tables it may load) would only cost memory. curl's own initialisation
    // afterwards finds OpenSSL set up and changes nothing. The error strings
    // stay: they are the reasons shown beneath a failed TLS connect.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (result != CURLE_OK) throw Error("builder error", {curl_easy_strerror(result)});
}

// ---------------------------------------------------------------------------
// The request runner: one request at a time over the reactor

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

// What the body of the response being received is for.
enum class BodyUse {
  Undecided,  // head not complete yet
  Collect,    // the caller's body
  Discard,    // a redirect's body, or a dropped one after the caller has its answer
};

// Why a transfer was stopped from a callback.
enum class Stop { None, BodyTooLarge, DiscardLimit, SecondAttempt };

// One request from the caller's call to its last byte: set when it starts,
// moved on by redirects.
struct Exchange {
  Request request;
  std::unique_ptr<Completion> completion;  // null once the caller has its answer
  std::chrono::steady_clock::time_point deadline;
  Url current;  // the URL of this hop
  Method method = Method::Post;
  int redirects = 0;
  // The easy handle points into these while the hop runs.
  CurlSlist header_lines{};
  CurlSlist proxy_header_lines{};
};

// The head of one response; a 1xx head is followed by another.
struct ResponseHead {
  int status = 0;
  std::optional<std::string> location;
};

// What one hop has received.
struct Response {
  ResponseHead head;
  BodyUse body_use = BodyUse::Undecided;
  bool final_head = false;  // the head the caller sees, not a redirect's
  std::string body;
  curl_off_t discarded_bytes = 0;
  Stop stop = Stop::None;
  int attempts = 0;  // times curl was about to send the request
};

// Errors tied to a URL name the one the caller asked for, also after a
// redirect.
Error sending_error(const Url& url, const Error& cause) {
  return Error::wrap(fmt::format("error sending request for url ({})", url.href_redacted()), cause);
}

class RequestRunner final : public std::enable_shared_from_this<RequestRunner>, private CurlReactor::Events {
 public:
  RequestRunner(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, ProxyConfig proxies,
                TrustConfig trust);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  // Fixed when the runner is built; read from any thread.
  const ProxyConfig& proxies() const { return proxies_; }

  // On the strand: runs one request to its end and completes `completion`.
  void start(Request request, std::unique_ptr<Completion> completion);
  // On the strand: stops everything; nothing is called back afterwards.
  void shutdown();

 private:
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static int debug_callback(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);
  static int prereq_callback(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
  static int sockopt_callback(void* self, curl_socket_t fd, curlsocktype purpose);

  void on_transfer_done(CURL* easy, CURLcode result) override;
  void on_settled() override;

  void begin(Request request, std::unique_ptr<Completion> completion);
  void start_hop();
  void on_head_line(std::string_view line);
  void on_head_complete();
  void follow_redirect();
  void detach_easy();
  void finish(Outcome outcome);
  void release_request_body();
  Error transfer_error(CURLcode code) const;
  void cleanup();

  asio::strand<asio::any_io_executor> strand_;
  std::chrono::milliseconds timeout_;
  ProxyConfig proxies_;
  TrustConfig trust_;

  std::shared_ptr<CurlReactor> reactor_;
  CurlEasy easy_;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  bool attached_ = false;  // easy_ is added to the reactor
  bool stopped_ = false;

  asio::steady_timer drain_timer_;
  std::uint64_t drain_generation_ = 0;
  bool drain_timer_armed_ = false;
  // Requests not started yet: behind a dropped body still being read.
  std::deque<std::pair<Request, std::unique_ptr<Completion>>> queue_;

  std::optional<Exchange> exchange_;
  Response response_;
};

template <typename T>
void setopt(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw Error("builder error", {curl_easy_strerror(code)});
}

RequestRunner::RequestRunner(const asio::any_io_executor& executor, std::chrono::milliseconds timeout,
                             ProxyConfig proxies, TrustConfig trust)
    : strand_(asio::make_strand(executor)),
      timeout_(timeout),
      proxies_(std::move(proxies)),
      trust_(std::move(trust)),
      drain_timer_(strand_) {
  init_curl_once();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_SSL) == 0) throw Error("builder error", {"libcurl has no TLS support"});
  CurlReactor::Events& events = *this;
  reactor_ = std::make_shared<CurlReactor>(strand_, events);
  easy_.reset(curl_easy_init());
  if (!easy_) {
    cleanup();
    throw Error("builder error", {"cannot initialise libcurl"});
  }

  CURL* easy = easy_.get();
  try {
    reactor_->prepare(easy);
    setopt(easy, CURLOPT_NOSIGNAL, 1L);
    setopt(easy, CURLOPT_ERRORBUFFER, error_text_.data());
    setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(easy, CURLOPT_HEADERFUNCTION, &RequestRunner::header_callback);
    setopt(easy, CURLOPT_HEADERDATA, this);
    setopt(easy, CURLOPT_WRITEFUNCTION, &RequestRunner::write_callback);
    setopt(easy, CURLOPT_WRITEDATA, this);
    setopt(easy, CURLOPT_DEBUGFUNCTION, &RequestRunner::debug_callback);
    setopt(easy, CURLOPT_DEBUGDATA, this);
    setopt(easy, CURLOPT_PREREQFUNCTION, &RequestRunner::prereq_callback);
    setopt(easy, CURLOPT_PREREQDATA, this);
    setopt(easy, CURLOPT_SOCKOPTFUNCTION, &RequestRunner::sockopt_callback);
    setopt(easy, CURLOPT_SOCKOPTDATA, this);

    setopt(easy, CURLOPT_SSLVERSION, TLS_VERSIONS);
    setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(easy, CURLOPT_CAINFO, trust_.ca_file.empty() ? nullptr : trust_.ca_file.c_str());
    setopt(easy, CURLOPT_CAPATH, trust_.ca_dir.empty() ? nullptr : trust_.ca_dir.c_str());
    setopt(easy, CURLOPT_PROXY_SSLVERSION, TLS_VERSIONS);
    setopt(easy, CURLOPT_PROXY_CAINFO, trust_.ca_file.empty() ? nullptr : trust_.ca_file.c_str());
    setopt(easy, CURLOPT_PROXY_CAPATH, trust_.ca_dir.empty() ? nullptr : trust_.ca_dir.c_str());
    // A store read from a bundle alone is kept for the next connections for
    // an hour, so a failing connection does not parse the whole bundle again
    // on every attempt, and a changed bundle is still seen within the hour.
    // (With a directory in use curl keeps no store: lookups are per issuer.)
    setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 3600L);

    // Always explicit, so curl never consults the proxy variables itself.
    setopt(easy, CURLOPT_PROXY, "");
    setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  } catch (...) {
    cleanup();
    throw;
  }
}

RequestRunner::~RequestRunner() { cleanup(); }

void RequestRunner::cleanup() {
  if (reactor_) reactor_->shutdown();
  detach_easy();
  easy_.reset();
  // Cached connections are closed now, through the reactor's callback.
  if (reactor_) reactor_->close();
}

void RequestRunner::shutdown() {
  stopped_ = true;
  drain_timer_.cancel();
  exchange_.reset();
  queue_.clear();
  cleanup();
}

void RequestRunner::start(Request request, std::unique_ptr<Completion> completion) {
  if (stopped_) return;
  queue_.emplace_back(std::move(request), std::move(completion));
  reactor_->settle();
}

void RequestRunner::on_settled() {
  // One request at a time: a caller's request runs to its answer first.
  if (stopped_ || queue_.empty() || (exchange_ && exchange_->completion)) return;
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
        self->reactor_->settle();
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

void RequestRunner::begin(Request request, std::unique_ptr<Completion> completion) {
  Url first = request.url;
  exchange_ = Exchange{.request = std::move(request),
                       .completion = std::move(completion),
                       .deadline = std::chrono::steady_clock::now() + timeout_,
                       .current = std::move(first)};
  start_hop();
}

void RequestRunner::start_hop() {
  Exchange& exchange = *exchange_;
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(exchange.deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    finish(sending_error(exchange.request.url, Error("operation timed out")));
    return;
  }
  CURL* easy = easy_.get();
  const Request& request = exchange.request;
  const Url& current = exchange.current;
  const ProxyChoice& choice = current.scheme == "https" ? proxies_.https : proxies_.http;
  const ProxySetting* proxy = choice.proxy ? &*choice.proxy : nullptr;
  const HopHeaders hop =
      hop_headers(request.url, current, exchange.method, request.headers, request.body.size(), proxy);
  // The easy handle keeps pointers to the lists and the body.
  exchange.header_lines = curl_header_list(hop.lines);
  exchange.proxy_header_lines = curl_header_list(hop.proxy_lines);
  const auto optional_text = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };

  try {
    setopt(easy, CURLOPT_URL, curl_url_text(current).c_str());
    if (exchange.method == Method::Post) {
      setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    setopt(easy, CURLOPT_HTTPHEADER, exchange.header_lines.get());
    setopt(easy, CURLOPT_PROXYHEADER, exchange.proxy_header_lines.get());
    setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy->curl_url.c_str() : "");
    // Unset unless a SOCKS proxy needs them: an empty user name would make
    // curl send proxy credentials of its own.
    setopt(easy, CURLOPT_PROXYUSERNAME, proxy != nullptr ? optional_text(proxy->socks_user) : nullptr);
    setopt(easy, CURLOPT_PROXYPASSWORD, proxy != nullptr ? optional_text(proxy->socks_password) : nullptr);
    setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    setopt(easy, CURLOPT_VERBOSE, log_enabled(Level::Debug, "curl") ? 1L : 0L);
  } catch (const Error& error) {
    finish(sending_error(request.url, error));
    return;
  }

  response_ = Response{};
  error_text_[0] = '\0';

  const CURLMcode added = reactor_->add(easy);
  if (added != CURLM_OK) {
    finish(sending_error(request.url, Error(curl_multi_strerror(added))));
    return;
  }
  attached_ = true;
}

std::size_t RequestRunner::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<RequestRunner*>(self)->on_head_line(std::string_view(data, size * count));
  return size * count;
}

void RequestRunner::on_head_line(std::string_view line) {
  // Trailers of a chunked body come this way too, after the head.
  if (response_.body_use != BodyUse::Undecided && !line.starts_with("HTTP/")) return;
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx, for instance) starts from scratch.
    response_.head = ResponseHead{.status = parse_status_line(line), .location = std::nullopt};
    return;
  }
  if (line == "\r\n" || line == "\n") {
    on_head_complete();
    return;
  }
  if (response_.head.location) return;
  if (const auto location = parse_location_line(line)) response_.head.location = std::string(*location);
}

void RequestRunner::on_head_complete() {
  const int status = response_.head.status;
  if (status >= 100 && status < 200) return;  // an interim response; the real one follows
  if (is_redirect(status) && response_.head.location) {
    response_.body_use = BodyUse::Discard;
    return;
  }
  response_.final_head = true;
  const BodyPolicy& policy = exchange_->request.body_policy;
  const bool success = status >= 200 && status <= 299;
  if (policy.read && (success || !policy.success_only)) {
    response_.body_use = BodyUse::Collect;
    return;
  }
  // Dropped: the caller has its answer now; the body is drained in the
  // background so the connection can be used again.
  response_.body_use = BodyUse::Discard;
  finish(HttpResponse{.status = status, .body = {}});
}

std::size_t RequestRunner::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
  Response& response = static_cast<RequestRunner*>(self)->response_;
  const std::size_t length = size * count;
  if (response.body_use == BodyUse::Collect) {
    const std::size_t max_bytes = static_cast<RequestRunner*>(self)->exchange_->request.body_policy.max_bytes;
    if (response.body.size() + length > max_bytes) {
      response.stop = Stop::BodyTooLarge;
      return 0;  // curl fails the transfer with a write error
    }
    response.body.append(data, length);
    return length;
  }
  response.discarded_bytes += static_cast<curl_off_t>(length);
  if (response.discarded_bytes > DISCARD_LIMIT_BYTES) {
    response.stop = Stop::DiscardLimit;
    return 0;
  }
  return length;
}

int RequestRunner::debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Only curl's own remarks: header and data lines carry credentials.
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log_event(Level::Debug, "curl", text);
  return 0;
}

// curl re-sends a request on a fresh connection by itself when a kept-alive
// one turns out to be closed before any byte of a response ("Connection died,
// retrying a fresh connect"), and has no option to turn that off. The server
// may have taken the request before it closed, so a second attempt could
// deliver it twice. The pre-request callback runs once for each connection a
// request is about to go out on, so it counts the attempts; the socket
// option callback refuses a new connection once an attempt was made, before
// it is connected, and the pre-request callback one taken from the cache.
int RequestRunner::prereq_callback(void* self, char*, char*, int, int) {
  Response& response = static_cast<RequestRunner*>(self)->response_;
  if (++response.attempts > 1) {
    response.stop = Stop::SecondAttempt;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int RequestRunner::sockopt_callback(void* self, curl_socket_t, curlsocktype) {
  Response& response = static_cast<RequestRunner*>(self)->response_;
  if (response.attempts > 0) {
    response.stop = Stop::SecondAttempt;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

void RequestRunner::detach_easy() {
  if (attached_) {
    reactor_->remove(easy_.get());
    attached_ = false;
  }
}

Error RequestRunner::transfer_error(CURLcode code) const {
  if (code == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out");
  const std::string_view text = error_text_.data();
  return Error(text.empty() ? std::string(curl_easy_strerror(code)) : std::string(text));
}

void RequestRunner::on_transfer_done(CURL* easy, CURLcode code) {
  if (easy != easy_.get()) return;
  detach_easy();
  if (!exchange_ || !exchange_->completion) {
    release_request_body();  // a dropped body has been read
    return;
  }

  const bool redirect_head = !response_.final_head && response_.body_use == BodyUse::Discard;
  const bool redirect_complete = redirect_head && (code == CURLE_OK || response_.stop == Stop::DiscardLimit);
  if (redirect_complete) {
    follow_redirect();
    return;
  }
  if (response_.stop == Stop::BodyTooLarge) {
    finish(Error("error decoding response body",
                 {fmt::format("response body exceeds {} bytes", exchange_->request.body_policy.max_bytes)}));
    return;
  }
  if (response_.stop == Stop::SecondAttempt) {
    finish(sending_error(exchange_->request.url,
                         Error("connection closed before any response; the request is not sent again")));
    return;
  }
  if (code != CURLE_OK) {
    const Error cause = transfer_error(code);
    if (response_.final_head) {
      finish(Error::wrap("error decoding response body", cause));
    } else {
      finish(sending_error(exchange_->request.url, cause));
    }
    return;
  }
  finish(HttpResponse{.status = response_.head.status, .body = std::move(response_.body)});
}

void RequestRunner::follow_redirect() {
  Exchange& exchange = *exchange_;
  auto next = next_hop(exchange.request.url, exchange.current, exchange.method, response_.head.status,
                       *response_.head.location, exchange.redirects, proxies_);
  if (auto* error = std::get_if<Error>(&next)) {
    finish(std::move(*error));
    return;
  }
  ++exchange.redirects;
  NextHop& hop = std::get<NextHop>(next);
  exchange.method = hop.method;
  exchange.current = std::move(hop.url);
  start_hop();
}

void RequestRunner::finish(Outcome outcome) {
  if (exchange_ && exchange_->completion) {
    auto completion = std::move(exchange_->completion);
    completion->complete(std::move(outcome));
  }
  release_request_body();
}

// A push of many samples has a large body, and the caller builds the next
// one before the next request starts: the body goes as soon as the caller
// has its answer and curl can no longer send from it.
void RequestRunner::release_request_body() {
  if (exchange_ && !exchange_->completion && !attached_) std::string().swap(exchange_->request.body);
}

// ---------------------------------------------------------------------------

template <typename Token>
auto async_run(std::shared_ptr<RequestRunner> runner, Request request, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, std::shared_ptr<RequestRunner> runner, Request request) {
        auto completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
        auto& strand = runner->strand();
        // Entered at once when the strand is free: the request starts on the
        // caller's thread instead of waking another one.
        asio::dispatch(strand, [runner = std::move(runner), request = std::move(request),
                                completion = std::move(completion)]() mutable {
          runner->start(std::move(request), std::move(completion));
        });
      },
      token, std::move(runner), std::move(request));
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<RequestRunner> runner) : runner_(std::move(runner)) {}
  ~CurlHttpClient() override {
    // The runner is torn down on its strand; handlers still queued keep it
    // alive until they have run.
    try {
      auto& strand = runner_->strand();
      asio::post(strand, [runner = std::move(runner_)] { runner->shutdown(); });
    } catch (const std::exception&) {
      // Out of memory: the runner cleans up when its last handler is gone.
    }
  }

  asio::awaitable<HttpResponse> post_json(std::string_view url, HeaderList headers, std::string body,
                                          BodyPolicy body_policy) override {
    Outcome outcome = co_await try_post_json(url, std::move(headers), std::move(body), body_policy);
    if (auto* error = std::get_if<Error>(&outcome)) throw std::move(*error);
    co_return std::get<HttpResponse>(std::move(outcome));
  }

  // Not a coroutine itself: it hands over the awaitable of the exchange, or
  // of the refusal.
  asio::awaitable<Outcome> try_post_json(std::string_view url, HeaderList headers, std::string body,
                                         BodyPolicy body_policy) override {
    auto request = checked_request(url, std::move(headers), std::move(body), body_policy);
    if (auto* error = std::get_if<Error>(&request)) return refused(std::move(*error));
    return async_run(runner_, std::get<Request>(std::move(request)), asio::use_awaitable);
  }

  const ProxyConfig& proxies() const { return runner_->proxies(); }

 private:
  static asio::awaitable<Outcome> refused(Error error) { co_return error; }

  // The request to run, or the builder error that refuses it.
  std::variant<Request, Error> checked_request(std::string_view url, HeaderList headers, std::string body,
                                               BodyPolicy body_policy) const {
    try {
      Request request =
          validate_request(url, parse_url(url), std::move(headers), std::move(body), body_policy);
      if (const Error* error = proxy_error(runner_->proxies(), request.url)) return *error;
      return request;
    } catch (const Error& error) {
      return error;
    }
  }

  std::shared_ptr<RequestRunner> runner_;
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

asio::awaitable<std::variant<HttpResponse, Error>> HttpClient::try_post_json(std::string_view url,
                                                                             HeaderList headers,
                                                                             std::string body,
                                                                             BodyPolicy body_policy) {
  try {
    co_return co_await post_json(url, std::move(headers), std::move(body), body_policy);
  } catch (const Error& error) {
    co_return error;
  }
}

std::unique_ptr<HttpClient> build_http_client(const asio::any_io_executor& executor,
                                              const EnvironmentLookup& environment,
                                              std::chrono::milliseconds timeout) {
  ProxyConfig proxies = read_proxy_config(environment);
  TrustConfig trust = read_trust_config(environment);
  auto runner = std::make_shared<RequestRunner>(executor, timeout, std::move(proxies), std::move(trust));
  return std::make_unique<CurlHttpClient>(std::move(runner));
}

std::unique_ptr<HttpClient> build_http_client(const asio::any_io_executor& executor, std::string_view url,
                                              const EnvironmentLookup& environment,
                                              std::chrono::milliseconds timeout) {
  auto client = build_http_client(executor, environment, timeout);
  if (const auto parsed = parse_url(url)) {
    if (const Error* error = proxy_error(static_cast<CurlHttpClient&>(*client).proxies(), *parsed))
      throw *error;
  }
  return client;
}

}  // namespace pelmora
