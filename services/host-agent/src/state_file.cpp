#include "state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "file_io.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace fs = std::filesystem;

std::filesystem::path resolve_state_path(const std::optional<std::filesystem::path>& state_option) {
  if (state_option) return *state_option;
  if (const char* from_env = std::getenv(STATE_PATH_ENV)) return fs::path(from_env);
  return fs::path(DEFAULT_STATE_PATH);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

// ---- reading -----------------------------------------------------------------

struct SourceText {
  std::string_view text;

  std::string_view line(std::size_t number) const {
    std::size_t start = 0;
    for (std::size_t i = 1; i < number; ++i) {
      const std::size_t newline = text.find('\n', start);
      if (newline == std::string_view::npos) return {};
      start = newline + 1;
    }
    std::string_view rest = text.substr(start);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    return rest;
  }
};

// The reader's error: the position, the offending line with a caret, and the
// reason on the last line.
[[noreturn]] void toml_error(const SourceText& source, std::size_t line, std::size_t column,
                             std::string_view reason) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  throw Error(fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column,
                          gutter, number, source.line(line), gutter, std::string(column - 1, ' '), reason));
}

[[noreturn]] void toml_error_at(const SourceText& source, const toml::node& node, std::string_view reason) {
  const auto& where = node.source().begin;
  toml_error(source, where.line, where.column, reason);
}

std::string describe_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "value";
  }
}

const toml::node& required(const SourceText& source, const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    // A missing key has no position of its own: report the table's.
    const auto& where = table.source().begin;
    toml_error(source, where.line, where.column, fmt::format("missing field `{}`", key));
  }
  return *node;
}

std::string read_string(const SourceText& source, const toml::table& table, std::string_view key) {
  const toml::node& node = required(source, table, key);
  if (!node.is_string())
    toml_error_at(source, node, fmt::format("invalid type: {}, expected a string", describe_value(node)));
  return node.as_string()->get();
}

std::uint64_t read_u64(const SourceText& source, const toml::table& table, std::string_view key) {
  const toml::node& node = required(source, table, key);
  if (!node.is_integer())
    toml_error_at(source, node, fmt::format("invalid type: {}, expected u64", describe_value(node)));
  const std::int64_t value = node.as_integer()->get();
  if (value < 0) toml_error_at(source, node, fmt::format("invalid value: integer `{}`, expected u64", value));
  return static_cast<std::uint64_t>(value);
}

const toml::table& read_table(const SourceText& source, const toml::node& node, std::string_view expected) {
  if (!node.is_table())
    toml_error_at(source, node, fmt::format("invalid type: {}, expected {}", describe_value(node), expected));
  return *node.as_table();
}

}  // namespace

AgentState load_state(const std::filesystem::path& path) {
  std::string text;
  auto unreadable = [&](const std::string& reason) {
    return Error(fmt::format("Agent-State {} nicht lesbar: {} — zuerst `pelmora-agent enroll` ausführen?",
                             display_path(path), reason));
  };
  try {
    text = read_whole_file(path);
  } catch (const Error& error) {
    throw unreadable(error.message());
  }
  if (!valid_utf8(text)) throw unreadable("stream did not contain valid UTF-8");

  const SourceText source{text};
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    std::string reason(failure.description());
    // The reader reports a repeated key as a redefinition.
    if (reason.find("redefin") != std::string::npos) reason = "duplicate key";
    toml_error(source, failure.source().begin.line, failure.source().begin.column, reason);
  }

  AgentState state;
  state.server = read_string(source, root, "server");
  state.agent_id = read_string(source, root, "agent_id");
  state.agent_token = read_string(source, root, "agent_token");
  const toml::table& modules = read_table(source, required(source, root, "modules"), "a map");
  for (const auto& [name, node] : modules) {
    const toml::table& module = read_table(source, node, "struct ModuleConfig");
    ModuleConfig config;
    config.ingest_url = read_string(source, module, "ingest_url");
    config.sample_interval_s = read_u64(source, module, "sample_interval_s");
    config.push_interval_s = read_u64(source, module, "push_interval_s");
    state.modules.emplace(std::string(name.str()), std::move(config));
  }
  return state;
}

// ---- writing -----------------------------------------------------------------

namespace {

// A TOML basic string; quotes, backslashes and control characters escaped,
// so every text is represented exactly.
void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void append_string_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_toml_string(out, value);
  out.push_back('\n');
}

// TOML integers are signed 64-bit: a larger value cannot be stored.
void append_integer_line(std::string& out, std::string_view key, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error(fmt::format("out-of-range value for {} type", "i64"));
  out += fmt::format("{} = {}\n", key, value);
}

// The file a symlinked state path points at, so saving replaces the target
// and keeps the link.
fs::path final_target(const fs::path& path) {
  fs::path current = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    const fs::path link = fs::read_symlink(current, ec);
    if (ec) return current;
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return current;
}

void fsync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename has happened; syncing the directory is best effort
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string serialize_state(const AgentState& state) {
  std::string out;
  append_string_line(out, "server", state.server);
  append_string_line(out, "agent_id", state.agent_id);
  append_string_line(out, "agent_token", state.agent_token);
  if (state.modules.empty()) {
    out += "\n[modules]\n";
    return out;
  }
  for (const auto& [name, config] : state.modules) {
    out += "\n[modules.";
    if (is_bare_key(name)) {
      out += name;
    } else {
      append_toml_string(out, name);
    }
    out += "]\n";
    append_string_line(out, "ingest_url", config.ingest_url);
    append_integer_line(out, "sample_interval_s", config.sample_interval_s);
    append_integer_line(out, "push_interval_s", config.push_interval_s);
  }
  return out;
}

void save_state(const std::filesystem::path& path, const AgentState& state) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw os_error(ec.value());
  }
  const std::string content = serialize_state(state);

  const fs::path target = final_target(path);
  const fs::path dir = target.parent_path();
  // A fresh name next to the target, created exclusively with mode 0600.
  std::random_device random;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = dir / fmt::format(".{}.tmp-{:08x}", target.filename().string(), random());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw os_error(errno);
  }
  try {
    if (const int error = write_all(fd, content); error != 0) throw write_error(error);
    if (::fsync(fd) != 0) throw os_error(errno);
    if (::close(fd) != 0) {
      fd = -1;
      throw os_error(errno);
    }
    fd = -1;
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw os_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  fsync_directory(dir);
  while (::chmod(target.c_str(), 0600) != 0) {
    if (errno != EINTR) throw os_error(errno);
  }
}

}  // namespace pelmora
