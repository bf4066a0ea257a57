#include "enroll.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "error.hpp"
#include "file_io.hpp"
#include "http_client.hpp"
#include "json_writer.hpp"
#include "state_file.hpp"
#include "utf8.hpp"

namespace pelmora {

const std::string_view AGENT_VERSION = PELMORA_VERSION;
const std::string_view ENROLL_OS = "linux";

// The processor architecture the compiler targets, decided at build time so
// a 32-bit build on a 64-bit kernel still reports what it runs as.
const std::string_view ENROLL_ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loongarch64";
#elif defined(__mips64)
    "mips64";
#elif defined(__mips__)
    "mips";
#else
#error "unknown target architecture: add its name here"
#endif

namespace {

constexpr std::string_view UNKNOWN = "unknown";

// The whole file, or nullopt when it cannot be read or is not UTF-8 text.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_optional_file(path);
  if (text && !valid_utf8(*text)) return std::nullopt;
  return text;
}

// `key` from os-release, else `fallback_key` from lsb-release.
std::optional<std::string> release_value(const std::optional<std::string>& os_release, std::string_view key,
                                         const std::optional<std::string>& lsb_release,
                                         std::string_view fallback_key) {
  if (os_release) {
    if (auto value = find_release_value(*os_release, key)) return value;
  }
  if (lsb_release) return find_release_value(*lsb_release, fallback_key);
  return std::nullopt;
}

// Reads an EnrollResponse from SAX events. The structure is fixed and
// shallow, so a small state machine replaces a document tree: nothing of an
// unknown member is kept, whatever its shape.
class EnrollResponseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `consumed` is the number of input bytes the lexer has taken so far; it is
  // how errors found here get a line and column.
  EnrollResponseReader(std::string_view input, const std::size_t& consumed)
      : input_(input), consumed_(consumed) {}

  EnrollResponse take() { return std::move(response_); }
  const std::string& explanation() const { return explanation_; }

  bool null() override { return scalar("null", Kind::Other, consumed_); }
  bool boolean(bool value) override {
    return scalar(fmt::format("boolean `{}`", value), Kind::Other, consumed_);
  }
  bool number_integer(number_integer_t value) override {
    if (value >= 0) return unsigned_number(static_cast<std::uint64_t>(value));
    return scalar(fmt::format("integer `{}`", value), Kind::NegativeInteger, number_end());
  }
  bool number_unsigned(number_unsigned_t value) override { return unsigned_number(value); }
  bool number_float(number_float_t, const string_t& text) override {
    // An integer literal too large for 64 bits arrives here too.
    const bool integer_literal = text.find_first_of(".eE") == std::string::npos;
    if (integer_literal) return scalar(fmt::format("integer `{}`", text), Kind::LargeInteger, number_end());
    return scalar(fmt::format("floating point `{}`", text), Kind::Other, number_end());
  }
  bool string(string_t& value) override {
    if (skipping()) return skip_scalar();
    switch (expect_) {
      case Expect::AgentId: response_.agent_id = std::move(value); break;
      case Expect::AgentToken: response_.agent_token = std::move(value); break;
      case Expect::IngestUrl: module_.ingest_url = std::move(value); break;
      default:
        return mismatch(fmt::format("string {}", nlohmann::json(value).dump()), Kind::Other, consumed_);
    }
    expect_ = Expect::Key;
    return true;
  }
  bool binary(binary_t&) override { return scalar("byte array", Kind::Other, consumed_); }

  bool start_object(std::size_t) override {
    if (skipping()) return skip_open();
    switch (expect_) {
      case Expect::Response: where_ = Where::Response; break;
      case Expect::Modules: where_ = Where::Modules; break;
      case Expect::Module:
        where_ = Where::Module;
        module_ = ModuleConfig{};
        seen_ingest_url_ = seen_sample_interval_ = seen_push_interval_ = false;
        break;
      default: return mismatch("map", Kind::Other, consumed_);
    }
    expect_ = Expect::Key;
    return true;
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    switch (where_) {
      case Where::Response:
        if (name == "agent_id") return field(seen_agent_id_, name, Expect::AgentId);
        if (name == "agent_token") return field(seen_agent_token_, name, Expect::AgentToken);
        if (name == "modules") return field(seen_modules_, name, Expect::Modules);
        break;
      case Where::Modules:
        module_name_ = std::move(name);
        expect_ = Expect::Module;
        return true;
      case Where::Module:
        if (name == "ingest_url") return field(seen_ingest_url_, name, Expect::IngestUrl);
        if (name == "sample_interval_s") return field(seen_sample_interval_, name, Expect::SampleInterval);
        if (name == "push_interval_s") return field(seen_push_interval_, name, Expect::PushInterval);
        break;
      case Where::Outside: break;
    }
    expect_ = Expect::Skip;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return skip_close();
    switch (where_) {
      case Where::Response:
        if (!seen_agent_id_) return missing("agent_id");
        if (!seen_agent_token_) return missing("agent_token");
        if (!seen_modules_) return missing("modules");
        where_ = Where::Outside;
        expect_ = Expect::Nothing;
        return true;
      case Where::Modules: where_ = Where::Response; break;
      case Where::Module:
        if (!seen_ingest_url_) return missing("ingest_url");
        if (!seen_sample_interval_) return missing("sample_interval_s");
        if (!seen_push_interval_) return missing("push_interval_s");
        // A module name given twice: the later object replaces the earlier.
        response_.modules.insert_or_assign(std::move(module_name_), std::move(module_));
        where_ = Where::Modules;
        break;
      case Where::Outside: break;
    }
    expect_ = Expect::Key;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping()) return skip_open();
    return mismatch("sequence", Kind::Other, consumed_);
  }
  bool end_array() override { return skip_close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // The library prefixes its text with an identifier ("[json.exception.parse_error.101] ").
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
      if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    explanation_ = std::string(text);
    return false;
  }

 private:
  // What the next value belongs to.
  enum class Expect {
    Response,
    Key,
    AgentId,
    AgentToken,
    Modules,
    Module,
    IngestUrl,
    SampleInterval,
    PushInterval,
    Skip,
    Nothing
  };
  // The object whose members are being read.
  enum class Where { Outside, Response, Modules, Module };
  // How a scalar that is not a u64 fails: u64 has its own wording for
  // integers it cannot hold.
  enum class Kind { Other, NegativeInteger, LargeInteger };

  bool skipping() const { return skip_depth_ > 0 || expect_ == Expect::Skip; }

  bool skip_scalar() {
    if (skip_depth_ == 0) expect_ = Expect::Key;
    return true;
  }
  bool skip_open() {
    ++skip_depth_;
    return true;
  }
  bool skip_close() {
    // Arrays are only ever met while skipping, so an unmatched close cannot
    // reach here; the guard keeps the count from wrapping all the same.
    if (skip_depth_ == 0) return true;
    if (--skip_depth_ == 0) expect_ = Expect::Key;
    return true;
  }

  bool field(bool& seen, const std::string& name, Expect next) {
    if (seen) return fail(fmt::format("duplicate field `{}`", name), consumed_);
    seen = true;
    expect_ = next;
    return true;
  }

  bool unsigned_number(std::uint64_t value) {
    if (skipping()) return skip_scalar();
    if (expect_ == Expect::SampleInterval) {
      module_.sample_interval_s = value;
    } else if (expect_ == Expect::PushInterval) {
      module_.push_interval_s = value;
    } else {
      return mismatch(fmt::format("integer `{}`", value), Kind::Other, number_end());
    }
    expect_ = Expect::Key;
    return true;
  }

  bool scalar(const std::string& description, Kind kind, std::size_t end) {
    if (skipping()) return skip_scalar();
    return mismatch(description, kind, end);
  }

  // A value that does not fit where it stands.
  bool mismatch(const std::string& found, Kind kind, std::size_t end) {
    const char* expected = "";
    switch (expect_) {
      case Expect::Response: expected = "struct EnrollResponse"; break;
      case Expect::AgentId:
      case Expect::AgentToken:
      case Expect::IngestUrl: expected = "a string"; break;
      case Expect::Modules: expected = "a map"; break;
      case Expect::Module: expected = "struct ModuleConfig"; break;
      case Expect::SampleInterval:
      case Expect::PushInterval: expected = "u64"; break;
      default: expected = "a value"; break;
    }
    const bool out_of_range =
        (expect_ == Expect::SampleInterval || expect_ == Expect::PushInterval) && kind != Kind::Other;
    return fail(fmt::format("invalid {}: {}, expected {}", out_of_range ? "value" : "type", found, expected),
                end);
  }

  bool missing(std::string_view name) { return fail(fmt::format("missing field `{}`", name), consumed_); }

  bool fail(std::string message, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < input_.size(); ++i) {
      if (input_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    explanation_ = fmt::format("{} at line {} column {}", message, line, offset - line_start);
    return false;
  }

  // Where the number just read ends. The lexer knows a number has ended only
  // once it has read the byte after it, unless the input ended there (a
  // number always ends in a digit, the byte after it never is one).
  std::size_t number_end() const {
    const bool input_ended =
        consumed_ == input_.size() && !input_.empty() && input_.back() >= '0' && input_.back() <= '9';
    return input_ended || consumed_ == 0 ? consumed_ : consumed_ - 1;
  }

  std::string_view input_;
  const std::size_t& consumed_;
  std::string explanation_;

  EnrollResponse response_;
  std::string module_name_;
  ModuleConfig module_;
  Expect expect_ = Expect::Response;
  Where where_ = Where::Outside;
  std::size_t skip_depth_ = 0;
  bool seen_agent_id_ = false;
  bool seen_agent_token_ = false;
  bool seen_modules_ = false;
  bool seen_ingest_url_ = false;
  bool seen_sample_interval_ = false;
  bool seen_push_interval_ = false;
};

// A byte iterator that tells how far the lexer has read, so the reader can
// place its own errors.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

}  // namespace

bool has_enroll_token_prefix(std::string_view token) { return token.starts_with(ENROLL_TOKEN_PREFIX); }

std::string read_host_name() {
  long max_length = ::sysconf(_SC_HOST_NAME_MAX);
  if (max_length <= 0) max_length = 255;
  // One byte more than the longest name, so a name of maximal length still
  // ends in a zero byte.
  std::string buffer(static_cast<std::size_t>(max_length) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::string(UNKNOWN);
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  if (!valid_utf8(buffer)) return std::string(UNKNOWN);
  return buffer;
}

std::optional<std::string> find_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    std::string value;
    for (const char c : line.substr(key.size())) {
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

std::string describe_platform(const std::filesystem::path& root) {
  const auto os_release = read_text_file(root / "etc/os-release");
  const auto lsb_release = read_text_file(root / "etc/lsb-release");
  const auto name = release_value(os_release, "NAME=", lsb_release, "DISTRIB_ID=");
  const auto version = release_value(os_release, "VERSION_ID=", lsb_release, "DISTRIB_RELEASE=");
  std::string out = "Linux";
  if (version) {
    out += fmt::format(" ({} {})", name ? *name : UNKNOWN, *version);
  } else if (name) {
    out += fmt::format(" ({})", *name);
  }
  return out;
}

std::map<std::string, std::string> labels_map(const Labels& labels) {
  // std::string compares as unsigned bytes, so the map's order is byte-wise;
  // assigning in command-line order lets the last pair for a key win.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) out.insert_or_assign(key, value);
  return out;
}

std::string trim_trailing_slashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

EnrollRequest build_enroll_request(std::string token, const Labels& labels,
                                   const std::filesystem::path& root) {
  EnrollRequest request;
  request.enroll_token = std::move(token);
  request.hostname = read_host_name();
  request.platform = describe_platform(root);
  request.os = std::string(ENROLL_OS);
  request.arch = std::string(ENROLL_ARCH);
  request.agent_version = std::string(AGENT_VERSION);
  request.labels = labels_map(labels);
  return request;
}

std::string serialize_enroll_request(const EnrollRequest& request) {
  JsonWriter writer;
  writer.begin_object();
  writer.string_member("enroll_token", request.enroll_token);
  writer.string_member("hostname", request.hostname);
  writer.string_member("os", request.os);
  writer.string_member("arch", request.arch);
  if (request.platform) writer.string_member("platform", *request.platform);
  writer.string_member("agent_version", request.agent_version);
  if (!request.labels.empty()) {
    writer.key("labels");
    writer.begin_object();
    for (const auto& [key, value] : request.labels) writer.string_member(key, value);
    writer.end_object();
  }
  if (request.ed25519_public_key) writer.string_member("ed25519_public_key", *request.ed25519_public_key);
  writer.end_object();
  return writer.take();
}

EnrollResponse parse_enroll_response(std::string_view body) {
  std::size_t consumed = 0;
  EnrollResponseReader reader(body, consumed);
  const CountingIterator first(body.data(), &consumed);
  const CountingIterator last(body.data() + body.size(), nullptr);
  if (!nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true)) {
    throw Error("error decoding response body", {reader.explanation()});
  }
  return reader.take();
}

asio::awaitable<void> enroll_agent(std::string token, std::string server,
                                   std::vector<std::pair<std::string, std::string>> labels,
                                   std::filesystem::path state_path) {
  if (!has_enroll_token_prefix(token)) {
    throw Error(fmt::format("Token sieht nicht wie ein Enrollment-Token aus (erwartet Präfix `{}`).",
                            ENROLL_TOKEN_PREFIX));
  }
  const EnrollRequest request = build_enroll_request(std::move(token), labels);
  const std::string base = trim_trailing_slashes(server);
  const std::string url = fmt::format("{}{}", base, ENROLL_PATH);

  auto client = build_http_client(co_await asio::this_coro::executor);
  // Only a 2xx body is read, under the bound; any other is dropped unread, so
  // an error page of any size still reports its status.
  const HttpResponse response = co_await client->post_json(
      url, {}, serialize_enroll_request(request),
      BodyPolicy{.read = true, .max_bytes = ENROLL_MAX_REPLY_BYTES, .success_only = true});
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("Enroll fehlgeschlagen: HTTP {}", status_text(response.status)));
  }
  EnrollResponse reply = parse_enroll_response(response.body);

  const std::size_t module_count = reply.modules.size();
  AgentState state{.server = base,
                   .agent_id = std::move(reply.agent_id),
                   .agent_token = std::move(reply.agent_token),
                   .modules = std::move(reply.modules)};
  save_state(state_path, state);

  const std::string line = fmt::format("✓ Agent registriert: {} ({} Modul/e). State: {}\n", state.agent_id,
                                       module_count, display_path(state_path));
  write_stdout(line);
}

}  // namespace pelmora
