#include "cli.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>

#include "error.hpp"
#include "file_io.hpp"
#include "state_file.hpp"
#include "utf8.hpp"

namespace pelmora {

std::optional<std::pair<std::string, std::string>> parse_label(std::string_view text, std::string* error) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (error) *error = fmt::format("erwartet k=v, bekam `{}`", text);
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

namespace {

// Far above any token a server issues; a larger file is not a token file.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = std::size_t{64} * 1024;

}  // namespace

std::string read_token_file(const std::filesystem::path& path, int stdin_fd) {
  int fd = stdin_fd;
  bool opened = false;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw os_error(errno);
    opened = true;
  }
  std::string text;
  int error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    try {
      text = read_stream(fd, MAX_TOKEN_FILE_BYTES);
    } catch (...) {
      if (opened) ::close(fd);
      throw;
    }
  }
  if (opened) ::close(fd);
  if (error != 0) throw os_error(error);
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

namespace {

constexpr std::string_view USAGE_HINT = "Run with --help for more information.\n";
constexpr std::string_view MISSING_TOKEN = "--token or --token-file is required (or set PELMORA_TOKEN)";
constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

CliExit usage_error(std::string_view message) {
  return CliExit{2, "", fmt::format("{}\n{}", message, USAGE_HINT)};
}

// The parts of the command line: the program itself and its commands.
enum class Scope : std::uint8_t { Program, Enroll, Run, Status, Help };

enum class Takes : std::uint8_t { Nothing, OneValue, Values };  // Values: repeatable, one value each

struct OptionSpec {
  std::string_view name;  // "--state"
  char short_name;        // 0 for none
  Takes takes;
  std::string_view value_name;
  std::string_view about;
};

constexpr OptionSpec HELP{"--help", 'h', Takes::Nothing, "", "Print this help message and exit"};
constexpr OptionSpec VERSION{"--version", 'V', Takes::Nothing, "", "Print version information and exit"};
constexpr OptionSpec STATE{"--state", 0, Takes::OneValue, "STATE",
                           "Pfad zur State-/Credential-Datei (0600) [env: PELMORA_AGENT_STATE]"};
static_assert(std::string_view(STATE_PATH_ENV) == "PELMORA_AGENT_STATE", "the help of --state names it");
constexpr OptionSpec TOKEN{
    "--token", 0, Takes::OneValue, "TOKEN",
    "Opakes Enrollment-Token (`plmr_…`). Bevorzugt als Env-Var (nicht argv) [env: PELMORA_TOKEN]"};
constexpr OptionSpec TOKEN_FILE{"--token-file", 0, Takes::OneValue, "PATH",
                                "Datei mit dem Enrollment-Token, `-` für die Standardeingabe (hält es aus "
                                "argv, Umgebung und Shell-History)"};
constexpr OptionSpec SERVER{"--server", 0, Takes::OneValue, "SERVER",
                            "API-Basis-URL [env: PELMORA_SERVER] [default: " PELMORA_DEFAULT_SERVER "]"};
constexpr OptionSpec LABEL{"--label", 0, Takes::Values, "LABELS", "Labels `k=v` (mehrfach angebbar)"};
constexpr OptionSpec MODULES{"--modules", 0, Takes::Values, "MODULES",
                             "Module abwählen (kann NIE mehr gewähren als das Token erlaubt). v0 ungenutzt — "
                             "Reserve für die spätere Multi-Modul-Auswahl"};
constexpr OptionSpec ONCE{"--once", 0, Takes::Nothing, "",
                          "Nichts tun, wenn der State schon eine Registrierung hält, die `run` annimmt (für "
                          "Init-Container: das Token wird nie zweimal verbraucht)"};

constexpr OptionSpec PROGRAM_OPTIONS[] = {HELP, VERSION, STATE};
constexpr OptionSpec ENROLL_OPTIONS[] = {HELP, TOKEN, TOKEN_FILE, SERVER, LABEL, MODULES, ONCE, STATE};
constexpr OptionSpec STATE_ONLY_OPTIONS[] = {HELP, STATE};
constexpr OptionSpec HELP_OPTIONS[] = {HELP};

struct CommandSpec {
  std::string_view name;
  Scope scope;
  std::string_view about;
};

constexpr CommandSpec COMMANDS[] = {
    {"enroll", Scope::Enroll, "Registriert diesen Host gegen den Server (Token → Identität + Manifest)"},
    {"run", Scope::Run, "Läuft als Daemon: sammelt Metriken und pusht sie gebatcht"},
    {"status", Scope::Status, "Zeigt den Enrollment-Status"},
    {"help", Scope::Help, "Print this message or the help of the given subcommand(s)"},
};

constexpr std::string_view PROGRAM_ABOUT = "Pelmora Agent — Host-Monitoring (v0)";

std::span<const OptionSpec> options_of(Scope scope) {
  switch (scope) {
    case Scope::Program: return PROGRAM_OPTIONS;
    case Scope::Enroll: return ENROLL_OPTIONS;
    case Scope::Run:
    case Scope::Status: return STATE_ONLY_OPTIONS;
    case Scope::Help: break;
  }
  return HELP_OPTIONS;
}

const CommandSpec* command_named(std::string_view name) {
  for (const CommandSpec& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// "--name" and "--name=value": two dashes and a name that does not begin
// with "-", "!", a space or a line end.
bool is_long_form(std::string_view arg) {
  return arg.size() > 2 && arg.starts_with("--") && arg[2] != '-' && arg[2] != '!' && arg[2] != ' ' &&
         arg[2] != '\n';
}

// "-x…" with a letter-like x; "-1" and the like are plain words.
bool is_short_form(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const char first = arg[1];
  return first != '-' && first != '!' && first != ' ' && first != '\n' && (first < '0' || first > '9');
}

// The option of `scope` that `arg` names exactly ("--name", "--name=…" or "-x").
const OptionSpec* option_named(Scope scope, std::string_view arg) {
  const std::string_view name = is_long_form(arg) ? arg.substr(0, arg.find('=')) : arg;
  for (const OptionSpec& option : options_of(scope)) {
    if (name == option.name ||
        (option.short_name != 0 && name.size() == 2 && name[1] == option.short_name && name[0] == '-'))
      return &option;
  }
  return nullptr;
}

constexpr std::string_view TOKEN_OPTION = "--token";

// "--token" or "--token=…".
bool names_token(std::string_view arg) {
  return arg.starts_with(TOKEN_OPTION) &&
         (arg.size() == TOKEN_OPTION.size() || arg[TOKEN_OPTION.size()] == '=');
}

// The value of "--version=…" as a truth value, the way it has always been
// read: yes/no, on/off and the like in any case, one letter of them, a
// leading number; nullopt for anything else.
std::optional<bool> flag_truth(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value.size() == 1) {
    const char c = value[0];
    if (c >= '1' && c <= '9') return true;
    if (c == '0' || c == 'f' || c == 'n' || c == '-') return false;
    if (c == 't' || c == 'y' || c == '+') return true;
    return std::nullopt;
  }
  if (value == "true" || value == "on" || value == "yes" || value == "enable") return true;
  if (value == "false" || value == "off" || value == "no" || value == "disable") return false;
  try {
    return std::stoll(value) > 0;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return value[0] != '-';
  }
}

std::string missing_value(const OptionSpec& option) {
  return fmt::format("{}: 1 required {} missing", option.name, option.value_name);
}

std::string at_most_one(std::string_view name, std::size_t received) {
  return fmt::format("{}: At Most 1 required but received {}", name, received);
}

// An argument no part of the command line took. A --token value is never
// shown, and "--token=…" is shown as "--token".
struct LeftOver {
  std::string text;
  bool shown = true;
  bool counts = true;  // false for a "--" before the command: listed, but no error of its own
};

std::string not_expected(const std::vector<LeftOver>& left_over) {
  std::vector<std::string_view> shown;
  for (const LeftOver& word : left_over) {
    if (!word.shown) continue;
    shown.push_back(names_token(word.text) ? TOKEN_OPTION : std::string_view(word.text));
  }
  return fmt::format("{}: {}",
                     shown.size() > 1 ? "The following arguments were not expected"
                                      : "The following argument was not expected",
                     fmt::join(shown, " "));
}

// What the command line said, before it is checked as a whole.
struct Given {
  std::optional<Scope> command;
  bool help_asked = false;
  std::size_t state_options = 0;     // --state, also without a value
  std::vector<std::string> version;  // the "=value" of each -V/--version, "true" without
  std::map<std::string_view, std::vector<std::string>, std::less<>> values;  // by option name
  std::vector<std::string> help_topics;
  std::vector<LeftOver> program_left_over;
  std::vector<LeftOver> command_left_over;
  std::optional<std::string> first_error;  // the first argument that cannot be taken
};

// Reads the arguments from left to right. Options belong to the part they
// follow: the program's before the command, the command's after it; "--"
// within a command ends the command's part, and what follows is read as the
// program's (its options, anything else left over). A value-taking option
// takes the next argument as its value unless that is an option of the same
// part or a --token, so that "--token --server=URL" never sends the URL as a
// token; anything else, even when it begins with "-", is a value.
class ArgumentReader {
 public:
  explicit ArgumentReader(const std::vector<std::string>& args) : args_(args) {}

  // The words read, or the usage error of an option left without its value
  // (reported before anything else is looked at).
  std::variant<Given, std::string> read() {
    while (next_ < args_.size()) {
      if (auto error = read_one(args_[next_++])) return *std::move(error);
    }
    return std::move(given_);
  }

 private:
  std::optional<std::string> read_one(const std::string& arg) {
    if (scope_ == Scope::Program && program_words_only_) {
      read_word_after_marker(arg);
      return std::nullopt;
    }
    if (arg == "--") {
      if (scope_ == Scope::Program) {
        program_words_only_ = true;
        given_.program_left_over.push_back({arg, true, false});
      } else {
        scope_ = Scope::Program;
      }
      return std::nullopt;
    }
    if (is_long_form(arg)) return read_long(arg);
    if (is_short_form(arg)) {
      read_short(arg);
      return std::nullopt;
    }
    read_word(arg);
    return std::nullopt;
  }

  std::optional<std::string> read_long(const std::string& arg) {
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const std::optional<std::string> joined =
        eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
    const OptionSpec* option = option_named(scope_, name);
    if (option == nullptr) {
      if (name == TOKEN_OPTION) {
        read_misplaced_token(joined.has_value());
      } else {
        left_over({arg});
      }
      return std::nullopt;
    }
    if (option->takes == Takes::Nothing) {
      read_flag(*option, joined.value_or(""));
      return std::nullopt;
    }
    std::vector<std::string>& values = given_.values[option->name];
    if (option->name == STATE.name) ++given_.state_options;
    if (joined) {
      values.push_back(*joined);
    } else if (next_ == args_.size()) {
      if (!given_.first_error) given_.first_error = missing_value(*option);
    } else if (option_named(scope_, args_[next_]) != nullptr || names_token(args_[next_])) {
      return missing_value(*option);
    } else {
      values.push_back(args_[next_++]);
    }
    return std::nullopt;
  }

  void read_flag(const OptionSpec& option, const std::string& value) {
    if (option.name == HELP.name) {
      if (!help_unheard_ || scope_ == Scope::Program) given_.help_asked = true;
    } else if (option.name == VERSION.name) {
      given_.version.push_back(value.empty() || value == "{}" ? "true" : value);
    } else {
      if (!value.empty() && value != "{}" && value != "true" && !given_.first_error)
        given_.first_error = fmt::format("{} was given a disallowed flag override", option.name.substr(2));
      given_.values[option.name].emplace_back("true");
    }
  }

  // Every letter a flag of the part ("-hV"); the rest, from the first other
  // letter on, is left over.
  void read_short(const std::string& arg) {
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const OptionSpec* option = option_named(scope_, std::string{'-', arg[i]});
      if (option == nullptr || option->takes != Takes::Nothing) {
        left_over({"-" + arg.substr(i)});
        return;
      }
      read_flag(*option, "");
    }
  }

  // --token where the part has none: left over with its value, which is
  // never shown. The value is the next argument unless that is an option of
  // the part, a --token, or before the command a command.
  void read_misplaced_token(bool joined) {
    left_over({std::string(TOKEN_OPTION)});
    if (joined) {
      hidden_value("");
      return;
    }
    if (next_ == args_.size()) return;
    const std::string& value = args_[next_];
    if (option_named(scope_, value) != nullptr || names_token(value) ||
        (scope_ == Scope::Program && !given_.command && command_named(value) != nullptr))
      return;
    ++next_;
    hidden_value(value);
  }

  // A value of help's is a topic all the same, so that a --token there
  // counts towards the one topic allowed.
  void hidden_value(const std::string& value) {
    if (scope_ == Scope::Help) {
      given_.help_topics.push_back(value);
    } else {
      left_over({value, false});
    }
  }

  void read_word(const std::string& arg) {
    if (scope_ == Scope::Program) {
      const CommandSpec* command = command_named(arg);
      if (command != nullptr && !given_.command) {
        open(*command);
      } else {
        left_over({arg});
      }
    } else if (scope_ == Scope::Help) {
      given_.help_topics.push_back(arg);
    } else {
      left_over({arg});
    }
  }

  // After "--" before the command no option is read; a command still begins
  // (though its --help is not heard), anything else is left over.
  void read_word_after_marker(const std::string& arg) {
    const CommandSpec* command = command_named(arg);
    if (command != nullptr && !given_.command) {
      open(*command);
      help_unheard_ = true;
    } else if (names_token(arg)) {
      read_misplaced_token(arg.size() > TOKEN_OPTION.size());
    } else {
      left_over({arg});
    }
  }

  void open(const CommandSpec& command) {
    given_.command = command.scope;
    scope_ = command.scope;
  }

  void left_over(LeftOver word) {
    (scope_ == Scope::Program ? given_.program_left_over : given_.command_left_over)
        .push_back(std::move(word));
  }

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  Scope scope_ = Scope::Program;
  bool program_words_only_ = false;  // after "--" before the command
  bool help_unheard_ = false;        // the command began after "--": its --help is not heard
  Given given_;
};

std::string help_line(std::string_view column, std::string_view about) {
  return fmt::format("  {:<28}{}\n", column, about);
}

std::string option_column(const OptionSpec& option) {
  std::string column = option.short_name != 0 ? fmt::format("-{},{}", option.short_name, option.name)
                                              : std::string(option.name);
  if (option.takes != Takes::Nothing) column += fmt::format(" {}", option.value_name);
  if (option.takes == Takes::Values) column += " ...";
  return column;
}

std::string options_help(Scope scope) {
  std::string text = "Options:\n";
  for (const OptionSpec& option : options_of(scope)) text += help_line(option_column(option), option.about);
  return text + "\n";
}

std::string program_help() {
  std::string text = fmt::format("{}\nUsage: {} [OPTIONS] [SUBCOMMAND]\n\n", PROGRAM_ABOUT, PROGRAM_NAME);
  text += options_help(Scope::Program);
  text += "Subcommands:\n";
  for (const CommandSpec& command : COMMANDS) text += help_line(command.name, command.about);
  return text + "\n";
}

std::string help_of(Scope scope) {
  if (scope == Scope::Program) return program_help();
  const CommandSpec* command = nullptr;
  for (const CommandSpec& each : COMMANDS) {
    if (each.scope == scope) command = &each;
  }
  if (scope != Scope::Help) {
    return fmt::format("{}\nUsage: {} {} [OPTIONS]\n\n{}", command->about, PROGRAM_NAME, command->name,
                       options_help(scope));
  }
  return fmt::format("{}\nUsage: {} {} [OPTIONS] [COMMAND]\n\nPositionals:\n{}\n{}", command->about,
                     PROGRAM_NAME, command->name,
                     help_line("COMMAND TEXT", "The subcommand whose help to print"), options_help(scope));
}

// The values given to an option, in the order given.
const std::vector<std::string>& values_of(const Given& given, const OptionSpec& option) {
  static const std::vector<std::string> none;
  const auto found = given.values.find(option.name);
  return found == given.values.end() ? none : found->second;
}

// The one value of an option, if it was given.
std::optional<std::string> single(const Given& given, const OptionSpec& option) {
  const std::vector<std::string>& values = values_of(given, option);
  return values.empty() ? std::nullopt : std::optional(values.front());
}

// The exit that the words read call for before the command runs, first
// found first: --state repeated, an option without its value or a flag with
// one it cannot take, the version, an option repeated, the help, arguments
// left over (the program's before the command's).
std::optional<CliExit> early_exit(const Given& given) {
  const auto count = [&](const OptionSpec& option) { return values_of(given, option).size(); };
  if (given.state_options > 1) return usage_error(at_most_one(STATE.name, given.state_options));
  if (given.first_error) return usage_error(*given.first_error);
  if (!given.version.empty()) {
    const std::optional<bool> asked = flag_truth(given.version.back());
    if (!asked)
      return usage_error(
          fmt::format("Could not convert: {} = {}", VERSION.name, fmt::join(given.version, ",")));
    if (*asked) return CliExit{0, fmt::format("{} {}\n", PROGRAM_NAME, PELMORA_VERSION), ""};
  }
  for (const OptionSpec* option : {&TOKEN, &TOKEN_FILE, &SERVER, &ONCE}) {
    if (count(*option) > 1) return usage_error(at_most_one(option->name, count(*option)));
  }
  if (given.help_topics.size() > 1) return usage_error(at_most_one("COMMAND", given.help_topics.size()));
  if (given.help_asked) return CliExit{0, help_of(given.command.value_or(Scope::Program)), ""};
  for (const LeftOver& word : given.program_left_over) {
    if (word.counts) return usage_error(not_expected(given.program_left_over));
  }
  if (!given.command_left_over.empty()) return usage_error(not_expected(given.command_left_over));
  return std::nullopt;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& raw_args,
                                     const EnvironmentLookup& environment) {
  if (raw_args.empty()) return CliExit{2, "", program_help()};

  auto read = ArgumentReader(raw_args).read();
  if (auto* error = std::get_if<std::string>(&read)) return usage_error(*error);
  const Given& given = std::get<Given>(read);
  if (auto exit = early_exit(given)) return *exit;

  if (given.command == Scope::Help) {
    if (given.help_topics.empty()) return CliExit{0, program_help(), ""};
    const CommandSpec* topic = command_named(given.help_topics.front());
    if (topic == nullptr)
      return usage_error(fmt::format("unrecognized subcommand '{}'", given.help_topics.front()));
    return CliExit{0, help_of(topic->scope), ""};
  }

  Cli cli;
  switch (given.command.value_or(Scope::Program)) {
    case Scope::Enroll: cli.command = Command::Enroll; break;
    case Scope::Run: cli.command = Command::Run; break;
    case Scope::Status: cli.command = Command::Status; break;
    case Scope::Program:
    case Scope::Help: return usage_error("A subcommand is required");
  }

  // --state may stand before or after the command.
  if (auto state = single(given, STATE)) {
    cli.state = std::filesystem::path(*state);
  } else if (auto from_env = environment(STATE_PATH_ENV)) {
    cli.state = std::filesystem::path(*from_env);
  }

  if (cli.command == Command::Enroll) {
    EnrollArgs& enroll = cli.enroll;
    const std::optional<std::string> token = single(given, TOKEN);
    const std::optional<std::string> token_file = single(given, TOKEN_FILE);
    const std::vector<std::string>& labels = values_of(given, LABEL);
    const std::vector<std::string>& modules = values_of(given, MODULES);
    if (token_file) {
      if (token || environment("PELMORA_TOKEN"))
        return usage_error("--token-file excludes --token and PELMORA_TOKEN");
    } else if (token) {
      enroll.token = *token;
    } else if (auto from_env = environment("PELMORA_TOKEN")) {
      enroll.token = *from_env;
    } else {
      return usage_error(MISSING_TOKEN);
    }
    if (auto server = single(given, SERVER)) {
      enroll.server = *server;
    } else if (auto from_env = environment("PELMORA_SERVER")) {
      enroll.server = *from_env;
    } else {
      enroll.server = DEFAULT_SERVER;
    }
    bool all_utf8 = valid_utf8(enroll.server);
    for (const auto& value : labels) all_utf8 = all_utf8 && valid_utf8(value);
    for (const auto& value : modules) all_utf8 = all_utf8 && valid_utf8(value);
    if (!all_utf8) return usage_error(INVALID_UTF8);

    for (const auto& value : labels) {
      std::string reason;
      auto label = parse_label(value, &reason);
      if (!label)
        return usage_error(fmt::format("invalid value '{}' for '--label <LABELS>': {}", value, reason));
      enroll.labels.push_back(std::move(*label));
    }
    // Every "," separates two names; empty names are kept.
    for (const auto& value : modules) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = value.find(',', start);
        enroll.modules.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    enroll.once = single(given, ONCE).has_value();
    // Last, so that a command line in error never reads standard input.
    if (token_file) {
      enroll.token_file = std::filesystem::path(*token_file);
      if (!enroll.once) {
        if (auto exit = take_token_file(enroll)) return *exit;
      }
    } else if (!valid_utf8(enroll.token)) {
      return usage_error(INVALID_UTF8);
    }
  }
  return cli;
}

std::optional<CliExit> take_token_file(EnrollArgs& enroll) {
  if (!enroll.token_file) return std::nullopt;
  const std::filesystem::path path = *enroll.token_file;
  enroll.token_file.reset();
  try {
    enroll.token = read_token_file(path);
  } catch (const Error& error) {
    return CliExit{1, "", format_error_report(error)};
  }
  if (enroll.token.empty()) return usage_error(MISSING_TOKEN);
  if (!valid_utf8(enroll.token)) return usage_error(INVALID_UTF8);
  return std::nullopt;
}

}  // namespace pelmora
