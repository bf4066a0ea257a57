#include "state_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "file_io.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace fs = std::filesystem;

std::filesystem::path resolve_state_path(const std::optional<std::filesystem::path>& state_option,
                                         const EnvironmentLookup& environment) {
  if (state_option) return *state_option;
  if (auto from_env = environment(STATE_PATH_ENV)) return fs::path(std::move(*from_env));
  return fs::path(DEFAULT_STATE_PATH);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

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

// A line that sets the agent's token, as it is quoted in an error: every
// character after the key, but for the blanks and the equals sign, becomes
// '*', so the credential never reaches a terminal or the journal while the
// caret still points at the same column. Other lines are quoted unchanged.
std::string without_token(std::string_view line) {
  constexpr std::string_view KEY = "agent_token";
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::string(line);
  const bool quoted = line[at] == '"' || line[at] == '\'';
  if (quoted) ++at;
  if (line.substr(at, KEY.size()) != KEY) return std::string(line);
  at += KEY.size();
  if (quoted) {
    if (at >= line.size() || line[at] != line[at - KEY.size() - 1]) return std::string(line);
    ++at;
  }
  if (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '=') return std::string(line);
  std::string shown(line.substr(0, at));
  for (std::size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '=') {
      shown += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      shown += '*';  // one per character, not per byte, to keep the columns
    }
  }
  return shown;
}

// The reader's error: the position, the offending line with a caret, and the
// reason on the last line.
[[noreturn]] void toml_error(const SourceText& source, std::size_t line, std::size_t column,
                             std::string_view reason) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  throw Error(fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column,
                          gutter, number, without_token(source.line(line)), gutter,
                          std::string(column - 1, ' '), reason));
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

// Walks the text once, as the TOML grammar nests it, and tells where a node
// lies deeper than the limit: a dotted key, a table header and every inline
// table or array add their levels to the table they are in. Strings and
// comments are stepped over, so dots and brackets inside them count for
// nothing. Text the grammar refuses may be counted more deeply than the
// reader would, never less, up to where the reader would stop with its own
// error.
class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  // The byte offset of the first node deeper than the limit, or nullopt.
  std::optional<std::size_t> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    for (; at_ < text_.size() && !excess_; ++at_) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (c == '#') {
        skip_comment();
      } else if (c == '\n') {
        end_line();
      } else if (c == '"' || c == '\'') {
        skip_string(c);
        if (mode_ != Mode::Value) key_part();
      } else if (mode_ == Mode::Value) {
        value_char(c);
      } else if (mode_ == Mode::AfterHeader) {
        // The closing bracket of an array-of-tables header; anything else is the reader's error.
      } else {
        key_char(c);
      }
    }
    return excess_;
  }

 private:
  enum class Mode { Key, Header, AfterHeader, Value };
  struct Open {
    char bracket;       // '{' or '['
    std::size_t level;  // of the inline table, or of the array's elements
  };

  void check(std::size_t level) {
    if (level > limit_ && !excess_) excess_ = at_;
  }

  // A table header starts a line outside any value; a dotted key adds a
  // level at every dot.
  void key_char(char c) {
    if (mode_ == Mode::Key && c == '[' && open_.empty() && parts_ == 0) {
      mode_ = Mode::Header;
      array_header_ = at_ + 1 < text_.size() && text_[at_ + 1] == '[';
      if (array_header_) ++at_;
      return;
    }
    if (c == '.') {
      ++parts_;
      check(key_level());
    } else if (c == '=' && mode_ == Mode::Key) {
      value_level_ = key_level();
      check(value_level_);
      mode_ = Mode::Value;
    } else if (c == ']' && mode_ == Mode::Header) {
      header_level_ = key_level() + (array_header_ ? 1 : 0);
      check(header_level_);
      mode_ = Mode::AfterHeader;
    } else if (c == '}' && !open_.empty()) {
      close();  // an empty inline table
    } else {
      key_part();
    }
  }

  void key_part() {
    if (parts_ == 0) parts_ = 1;
  }

  std::size_t key_level() const {
    const std::size_t base = mode_ == Mode::Header ? 0 : open_.empty() ? header_level_ : open_.back().level;
    return base + std::max<std::size_t>(parts_, 1);
  }

  void value_char(char c) {
    if (c == '[') {
      open_.push_back({'[', value_level_ + 1});
      value_level_ += 1;
      check(value_level_);
    } else if (c == '{') {
      open_.push_back({'{', value_level_});
      start_key();
    } else if (c == ']' || c == '}') {
      close();
    } else if (c == ',' && !open_.empty()) {
      if (open_.back().bracket == '{') {
        start_key();
      } else {
        value_level_ = open_.back().level;
      }
    }
  }

  void close() {
    if (!open_.empty()) open_.pop_back();
    mode_ = Mode::Value;
    if (!open_.empty() && open_.back().bracket == '[') value_level_ = open_.back().level;
  }

  void start_key() {
    mode_ = Mode::Key;
    parts_ = 0;
  }

  // Outside any value a line ends the statement; inside an array it does not.
  void end_line() {
    if (open_.empty()) start_key();
  }

  void skip_comment() {
    while (at_ + 1 < text_.size() && text_[at_ + 1] != '\n') ++at_;
  }

  // From the opening quote to the last byte of the string: basic strings
  // with their escapes, literal ones without, each in its one-line and its
  // multi-line form (whose end may carry one or two more quotes).
  void skip_string(char quote) {
    const bool basic = quote == '"';
    const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi_line = text_.substr(at_, 3) == triple;
    at_ += multi_line ? 3 : 1;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (basic && c == '\\') {
        // An escape takes the next byte, but never a line end of a one-line string.
        if (multi_line || at_ + 1 >= text_.size() || text_[at_ + 1] != '\n') ++at_;
      } else if (!multi_line && c == '\n') {
        --at_;  // the reader's error; the line ends here
        return;
      } else if (c == quote && (!multi_line || text_.substr(at_, 3) == triple)) {
        if (multi_line) {
          at_ += 2;
          for (int extra = 0; extra < 2 && at_ + 1 < text_.size() && text_[at_ + 1] == quote; ++extra) ++at_;
        }
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t at_ = 0;
  std::optional<std::size_t> excess_;
  Mode mode_ = Mode::Key;
  std::size_t parts_ = 0;         // of the key or header being read
  bool array_header_ = false;     // the header read is "[[…]]"
  std::size_t header_level_ = 0;  // of the table the last header opened
  std::size_t value_level_ = 0;   // of the value being read
  std::vector<Open> open_;        // inline tables and arrays, outermost first
};

}  // namespace

std::optional<std::size_t> find_excess_nesting(std::string_view text, std::size_t limit) {
  return NestingScan(text, limit).run();
}

AgentState load_state(const std::filesystem::path& path) {
  std::string text;
  auto unreadable = [&](const std::string& reason) {
    return Error(fmt::format("Agent-State {} nicht lesbar: {} — zuerst `pelmora-agent enroll` ausführen?",
                             display_path(path), reason));
  };
  try {
    text = read_whole_file(follow_state_links(path));
  } catch (const Error& error) {
    throw unreadable(error.message());
  }
  if (!valid_utf8(text)) throw unreadable(NOT_UTF8);
  return parse_state(text);
}

AgentState parse_state(std::string_view text) {
  if (!valid_utf8(text)) throw Error(NOT_UTF8);
  const SourceText source{text};
  // The reader walks nested tables recursively: a key of a hundred thousand
  // parts would overflow the stack before it could report anything.
  if (const auto excess = find_excess_nesting(text, MAX_STATE_NESTING)) {
    const std::string_view before = text.substr(0, *excess);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::size_t column = 1;
    for (const char c : before.substr(line_start)) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    toml_error(source, static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1, column,
               fmt::format("nested more than {} levels deep", MAX_STATE_NESTING));
  }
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

// mkdir for `dir` and every missing ancestor, from the bottom up: a
// directory that exists, or that another process creates meanwhile, is fine.
// Each directory this call made is added to `created`, outermost first.
// Returns 0 or the errno of the mkdir that failed, so a regular file in the
// way reports EEXIST and one further up ENOTDIR, as the system says.
int make_directories(const fs::path& dir, std::vector<fs::path>& created) {
  if (::mkdir(dir.c_str(), 0777) == 0) {
    created.push_back(dir);
    return 0;
  }
  int error = errno;
  if (error == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (const int failed = make_directories(parent, created); failed != 0) return failed;
      if (::mkdir(dir.c_str(), 0777) == 0) {
        created.push_back(dir);
        return 0;
      }
      error = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

// Whether `fd` is still the file at `path` (a cleanup may have removed it).
bool is_file_at(int fd, const fs::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The prefix of the temporary files of saves to `name`; eight hex digits follow.
std::string temporary_prefix(const fs::path& name) { return "." + name.native() + ".tmp-"; }

bool is_temporary_name(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 8) return false;
  return entry.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes what earlier saves to `name` in `dir` left behind when they were
// killed between creating and renaming their temporary file (each holds the
// whole credential). Only this process's user's regular files named as this
// code names them go, and only when no save holds their lock: a live save
// keeps its file locked until the rename, so two enrollments never remove
// each other's file.
void remove_stale_temporaries(const fs::path& dir, const fs::path& name) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;  // best effort: creating the new file reports real trouble
  const std::string prefix = temporary_prefix(name);
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Who is to own the new state file, when not simply the caller. A file that
// is replaced keeps its owner and group, so root enrolling over the
// service's state leaves the service able to read it. A new file that root
// writes into a directory of another user (the service user's 0700 state
// directory) goes to that directory's owner and group, for the same reason.
std::optional<FileOwner> inherited_owner(const struct stat* replaced, const fs::path& dir) {
  if (replaced != nullptr) return FileOwner{replaced->st_uid, replaced->st_gid};
  if (::geteuid() != 0) return std::nullopt;
  struct stat parent {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &parent) != 0 || parent.st_uid == 0) return std::nullopt;
  return FileOwner{parent.st_uid, parent.st_gid};
}

// Hands the open file to `owner`, as far as the caller may: only root gives a
// file to another user, so a user who may not (EPERM) keeps the file, as
// writing it anew has always done. Returns 0 or the errno of any other failure.
int give_to(int fd, FileOwner owner) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid == owner.uid && now.st_gid == owner.gid) return 0;
  if (::fchown(fd, owner.uid, owner.gid) == 0) return 0;
  if (errno != EPERM) return errno;
  // The group alone may still be kept (a group the caller belongs to).
  if (now.st_gid != owner.gid && ::fchown(fd, static_cast<uid_t>(-1), owner.gid) != 0 && errno != EPERM)
    return errno;
  return 0;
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

fs::path follow_state_links(const fs::path& path) {
  fs::path current = path;
  for (int links = 0; links <= 40; ++links) {
    struct stat link {};
    if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;
    if (links == 40) break;
    if (link.st_uid != ::geteuid() && link.st_uid != 0) throw os_error(EACCES);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throw os_error(errno);
    target.resize(static_cast<std::size_t>(length));
    current = target.starts_with('/') ? fs::path(target) : current.parent_path() / target;
  }
  throw os_error(ELOOP);
}

PreparedSave::PreparedSave(const std::filesystem::path& path) {
  // A path ending in a slash, "." or ".." names a directory, never a file:
  // what open(2) with O_CREAT answers for it, before anything is created.
  const std::string& text = path.native();
  const fs::path name = path.filename();
  if (text.ends_with('/') || name == "." || name == "..") throw os_error(EISDIR);
  if (text.empty()) throw os_error(ENOENT);

  try {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
      if (const int error = make_directories(parent, created_directories_); error != 0) throw os_error(error);
    }
    open_temporary(path);
  } catch (...) {
    remove_created_directories();
    throw;
  }
}

void PreparedSave::open_temporary(const std::filesystem::path& path) {
  target_ = follow_state_links(path);

  // Only a regular file is replaced: a device, FIFO or socket at the path
  // stays as it is, as rename with RENAME_NOREPLACE would leave it.
  struct stat existing {};
  bool replaces = false;
  if (::lstat(target_.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) throw os_error(EISDIR);
    if (!S_ISREG(existing.st_mode)) throw os_error(EEXIST);
    replaces = true;
  } else if (errno != ENOENT) {
    throw os_error(errno);
  }

  const fs::path dir = target_.parent_path();
  remove_stale_temporaries(dir, target_.filename());
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    temporary_ = dir / fmt::format("{}{:08x}", temporary_prefix(target_.filename()), random());
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw os_error(errno);
    }
    // Held until the rename, so another save's cleanup leaves this file be.
    // A cleanup may have taken the file between the open and the lock.
    static_cast<void>(::flock(fd_, LOCK_EX));
    if (is_file_at(fd_, temporary_)) break;
    ::close(fd_);
    fd_ = -1;
    if (attempt >= 100) throw os_error(EEXIST);
  }
  // Exactly 0600 whatever the umask took away.
  while (::fchmod(fd_, 0600) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      discard();
      throw os_error(error);
    }
  }
  if (const auto owner = inherited_owner(replaces ? &existing : nullptr, dir)) {
    if (const int error = give_to(fd_, *owner); error != 0) {
      discard();
      throw os_error(error);
    }
  }
}

PreparedSave::~PreparedSave() { discard(); }

void PreparedSave::discard() noexcept {
  if (fd_ >= 0) {
    ::unlink(temporary_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
  remove_created_directories();
}

void PreparedSave::remove_created_directories() noexcept {
  // Innermost first; one that is no longer empty stays, and so do those around it.
  while (!created_directories_.empty()) {
    ::rmdir(created_directories_.back().c_str());
    created_directories_.pop_back();
  }
}

void PreparedSave::commit(const AgentState& state) {
  if (fd_ < 0) throw Error("state already saved");
  std::string content;
  try {
    content = serialize_state(state);
    // What is saved must load again: a reply under its own bound can still
    // grow past the loader's when written (every control character takes six
    // bytes), and the old state stays rather than give way to one the agent
    // would refuse.
    if (content.size() > MAX_TEXT_FILE_BYTES)
      throw Error(fmt::format("state file would be larger than {} bytes", MAX_TEXT_FILE_BYTES));
  } catch (...) {
    discard();
    throw;
  }
  commit_text(content);
}

void PreparedSave::commit_text(std::string_view content) {
  if (fd_ < 0) throw Error("state already saved");
  try {
    if (const int result = write_all(fd_, content); result != 0) throw write_error(result);
    if (::fsync(fd_) != 0) throw os_error(errno);
    replace_target();
  } catch (...) {
    discard();
    throw;
  }
  // Written, synced and in place: an error of close changes nothing now.
  ::close(fd_);
  fd_ = -1;
  created_directories_.clear();
  fsync_directory(target_.parent_path());
}

void PreparedSave::replace_target() {
  // Without replacing: nothing was at the path when the save was prepared.
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  // Something is there now, or the file system has no RENAME_NOREPLACE:
  // only a regular file or nothing is replaced.
  struct stat existing {};
  const bool exists = ::lstat(target_.c_str(), &existing) == 0;
  if (error == EEXIST || error == EINVAL) {
    if (exists && S_ISDIR(existing.st_mode)) {
      error = EISDIR;
    } else if (exists && !S_ISREG(existing.st_mode)) {
      error = EEXIST;
    } else if (exists || error == EINVAL) {
      if (::rename(temporary_.c_str(), target_.c_str()) == 0) return;
      error = errno;
    }
  }
  throw os_error(error);
}

void save_state(const std::filesystem::path& path, const AgentState& state) {
  PreparedSave save(path);
  save.commit(state);
}

}  // namespace pelmora
