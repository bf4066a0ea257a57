#include "enroll.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file_io.hpp"
#include "host_root.hpp"
#include "http_client.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "run_command.hpp"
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
// shallow, so one table of the known members replaces a document tree:
// nothing of an unknown member is kept, whatever its shape.
//
// The lexer reads one byte past a number before it reports it, so its own
// count of consumed bytes does not say where a token ends. The reader keeps
// its own cursor instead: each event moves it past exactly the token the
// lexer has just accepted, which is where the reader's errors are placed.
class EnrollResponseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EnrollResponseReader(std::string_view input) : input_(input) {}
  EnrollResponseReader(const EnrollResponseReader&) = delete;
  EnrollResponseReader& operator=(const EnrollResponseReader&) = delete;

  // Reads the whole input: one value, only whitespace after it. False with
  // the explanation set when the input is not a valid reply.
  bool read() {
    // The lexer would skip a byte-order mark; JSON text on the wire has none.
    if (input_.starts_with("\xEF\xBB\xBF")) {
      cursor_ = 3;
      return fail("unexpected byte-order mark");
    }
    return nlohmann::json::sax_parse(input_.begin(), input_.end(), this,
                                     nlohmann::json::input_format_t::json);
  }

  EnrollResponse take() { return std::move(response_); }
  const std::string& explanation() const { return explanation_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value)); }
  // Only a literal with a minus sign arrives here, "-0" included.
  bool number_integer(number_integer_t) override { return number(std::nullopt); }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(number_float_t, const string_t&) override { return number(std::nullopt); }
  bool string(string_t& value) override {
    advance();
    if (skipping()) return skip_scalar();
    if (expect_ != Type::String) return mismatch(fmt::format("string {}", nlohmann::json(value).dump()));
    *members_[member_].text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("byte array"); }

  bool start_object(std::size_t) override {
    advance();
    if (skipping()) return skip_open();
    if (expect_ != Type::Response && expect_ != Type::ModuleMap && expect_ != Type::Module)
      return mismatch("map");
    if (expect_ == Type::Module) {
      module_ = ModuleConfig{};
      for (Member& member : members_) {
        if (member.where == Type::Module) member.seen = false;
      }
    }
    open_.push_back(expect_);
    return true;
  }

  bool key(string_t& name) override {
    advance();
    if (skip_depth_ > 0) return true;
    const Type object = open_.back();
    if (object == Type::ModuleMap) {
      module_name_ = std::move(name);
      expect_ = Type::Module;
      return true;
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      Member& member = members_[i];
      if (member.where != object || member.name != name) continue;
      if (member.seen) return fail(fmt::format("duplicate field `{}`", name));
      member.seen = true;
      expect_ = member.type;
      member_ = i;
      return true;
    }
    skip_next_ = true;
    return true;
  }

  bool end_object() override {
    advance();
    if (skip_depth_ > 0) return skip_close();
    const Type object = open_.back();
    for (const Member& member : members_) {
      if (member.where == object && !member.seen) return fail(fmt::format("missing field `{}`", member.name));
    }
    // A module name given twice: the later object replaces the earlier.
    if (object == Type::Module)
      response_.modules.insert_or_assign(std::move(module_name_), std::move(module_));
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    advance();
    if (skipping()) return skip_open();
    return mismatch("sequence");
  }
  // Arrays are only ever met while skipping.
  bool end_array() override {
    advance();
    return skip_close();
  }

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
  // An error of the reader's own, placed at the end of the current token.
  bool fail(std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < cursor_; ++i) {
      if (input_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    explanation_ = fmt::format("{} at line {} column {}", message, line, cursor_ - line_start);
    return false;
  }

  // What a value must be: the two records, the map of modules, and the two
  // scalar types the records hold.
  enum class Type { Response, ModuleMap, Module, String, U64 };

  static std::string_view describe(Type type) {
    switch (type) {
      case Type::Response: return "struct EnrollResponse";
      case Type::ModuleMap: return "a map";
      case Type::Module: return "struct ModuleConfig";
      case Type::String: return "a string";
      case Type::U64: return "u64";
    }
    return "a value";
  }

  // One known member: the record it belongs to, its name, whether this
  // record has had it yet, the type its value must have, and where the value
  // goes (`text` for strings, `number` for u64).
  struct Member {
    Type where;
    std::string_view name;
    bool seen;
    Type type;
    std::string* text;
    std::uint64_t* number;
  };

  // Moves the cursor past the separators and the one token the lexer has just
  // accepted, and returns that token.
  std::string_view advance() {
    const std::size_t size = input_.size();
    auto at = [&](std::size_t i) { return i < size ? input_[i] : '\0'; };
    auto is_digit = [&](std::size_t i) { return at(i) >= '0' && at(i) <= '9'; };
    auto is_separator = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
    };
    while (cursor_ < size && is_separator(input_[cursor_])) ++cursor_;
    const std::size_t start = cursor_;
    const char first = at(cursor_);
    if (first == '"') {
      // To the first quote after an even number of backslashes.
      std::size_t quote = cursor_;
      while ((quote = input_.find('"', quote + 1)) != std::string_view::npos) {
        std::size_t backslashes = 0;
        while (input_[quote - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      cursor_ = quote == std::string_view::npos ? size : quote + 1;
    } else if (first == 't' || first == 'n') {
      cursor_ += 4;
    } else if (first == 'f') {
      cursor_ += 5;
    } else if (first == '-' || is_digit(cursor_)) {
      // The number grammar exactly: a token ends where the grammar does,
      // even when the next byte could continue it ("01" is two tokens).
      if (at(cursor_) == '-') ++cursor_;
      if (at(cursor_) == '0') {
        ++cursor_;
      } else {
        while (is_digit(cursor_)) ++cursor_;
      }
      if (at(cursor_) == '.' && is_digit(cursor_ + 1)) {
        ++cursor_;
        while (is_digit(cursor_)) ++cursor_;
      }
      if (at(cursor_) == 'e' || at(cursor_) == 'E') {
        std::size_t exponent = cursor_ + 1;
        if (at(exponent) == '+' || at(exponent) == '-') ++exponent;
        if (is_digit(exponent)) {
          cursor_ = exponent;
          while (is_digit(cursor_)) ++cursor_;
        }
      }
    } else {
      ++cursor_;  // { } [ ]
    }
    cursor_ = std::min(cursor_, size);
    return input_.substr(start, cursor_ - start);
  }

  bool skipping() const { return skip_depth_ > 0 || skip_next_; }
  bool skip_scalar() {
    if (skip_depth_ == 0) skip_next_ = false;
    return true;
  }
  bool skip_open() {
    skip_next_ = false;
    ++skip_depth_;
    return true;
  }
  bool skip_close() {
    // The guard keeps the count from wrapping should a close ever arrive
    // outside a skipped value.
    if (skip_depth_ > 0) --skip_depth_;
    return true;
  }

  bool scalar(const std::string& description) {
    advance();
    if (skipping()) return skip_scalar();
    return mismatch(description);
  }

  // `value` is the number when it is a non-negative integer that fits 64 bits.
  bool number(std::optional<std::uint64_t> value) {
    const std::string_view text = advance();
    if (skipping()) return skip_scalar();
    const bool integer = text.find_first_of(".eE") == std::string_view::npos;
    if (expect_ == Type::U64 && value) {
      *members_[member_].number = *value;
      return true;
    }
    const std::string found = fmt::format("{} `{}`", integer ? "integer" : "floating point", text);
    // Negative (minus zero too) or beyond 64 bits: an integer, but not a u64.
    if (expect_ == Type::U64 && integer) return fail(fmt::format("invalid value: {}, expected u64", found));
    return mismatch(found);
  }

  bool mismatch(const std::string& found) {
    return fail(fmt::format("invalid type: {}, expected {}", found, describe(expect_)));
  }

  std::string_view input_;
  std::size_t cursor_ = 0;
  std::string explanation_;

  EnrollResponse response_;
  std::string module_name_;
  ModuleConfig module_;
  std::array<Member, 6> members_ = {{
      {Type::Response, "agent_id", false, Type::String, &response_.agent_id, nullptr},
      {Type::Response, "agent_token", false, Type::String, &response_.agent_token, nullptr},
      {Type::Response, "modules", false, Type::ModuleMap, nullptr, nullptr},
      {Type::Module, "ingest_url", false, Type::String, &module_.ingest_url, nullptr},
      {Type::Module, "sample_interval_s", false, Type::U64, nullptr, &module_.sample_interval_s},
      {Type::Module, "push_interval_s", false, Type::U64, nullptr, &module_.push_interval_s},
  }};

  // The records open around the cursor, outermost first.
  std::vector<Type> open_;
  // What the next value must be, and the member it fills.
  Type expect_ = Type::Response;
  std::size_t member_ = 0;
  // The next value belongs to an unknown member; `skip_depth_` counts the
  // containers open inside it.
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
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
  EnrollResponseReader reader(body);
  if (!reader.read()) throw Error("error decoding response body", {reader.explanation()});
  return reader.take();
}

asio::awaitable<void> enroll_agent(std::string token, std::string server,
                                   std::vector<std::pair<std::string, std::string>> labels,
                                   std::filesystem::path state_path, EnvironmentLookup environment) {
  if (!has_enroll_token_prefix(token)) {
    throw Error(fmt::format("Token sieht nicht wie ein Enrollment-Token aus (erwartet Präfix `{}`).",
                            ENROLL_TOKEN_PREFIX));
  }
  const EnrollRequest request =
      build_enroll_request(std::move(token), labels, host_root_from_environment(environment).value_or("/"));
  const std::string base = trim_trailing_slashes(server);
  const std::string url = fmt::format("{}{}", base, ENROLL_PATH);

  auto client = build_http_client(co_await asio::this_coro::executor, environment);
  // The one-time token is spent once the server has the request: find out
  // first that the state can be written (directories, permission, space for
  // the temporary file), so a failure leaves the token usable.
  PreparedSave save(state_path);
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
  save.commit(state);

  // The id is the server's text and the path the operator's: both are shown
  // as `status` shows them, so neither can colour the terminal or split the line.
  const std::string line =
      fmt::format("✓ Agent registriert: {} ({} Modul/e). State: {}\n", escape_control(state.agent_id),
                  module_count, escape_control(display_path(state_path)));
  flush_logging();
  write_stdout(line);
}

bool keep_existing_enrollment(const std::filesystem::path& state_path) {
  std::error_code error;
  if (std::filesystem::symlink_status(state_path, error).type() == std::filesystem::file_type::not_found)
    return false;
  RunState existing;
  try {
    existing = load_run_state(state_path);
  } catch (const Error& refused) {
    throw Error::wrap(fmt::format("Agent-State {} ist vorhanden, aber unbrauchbar — mit --once nicht ersetzt "
                                  "(ohne --once neu registrieren oder die Datei entfernen)",
                                  escape_control(display_path(state_path))),
                      refused);
  }
  const std::string line =
      fmt::format("✓ Agent bereits registriert: {} ({} Modul/e). State: {} — nichts zu tun.\n",
                  escape_control(existing.state.agent_id), existing.state.modules.size(),
                  escape_control(display_path(state_path)));
  flush_logging();
  write_stdout(line);
  return true;
}

}  // namespace pelmora
