#include "cli.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>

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

constexpr std::string_view TOKEN_OPTION = "--token";
// Stands in for a --token value while the library parses, so that no message
// can quote it. Arguments cannot hold a NUL byte, so it never clashes.
constexpr std::string_view HIDDEN_PREFIX{"\0hidden:", 8};

// The arguments as the library gets to see them.
struct PreparedArgs {
  std::vector<std::string> args;    // in the order given
  std::vector<std::string> hidden;  // the --token values, by placeholder number
};

// "--token" or "--token=…".
bool names_token(std::string_view arg) {
  return arg.starts_with(TOKEN_OPTION) &&
         (arg.size() == TOKEN_OPTION.size() || arg[TOKEN_OPTION.size()] == '=');
}

bool is_hidden(std::string_view arg) { return arg.starts_with(HIDDEN_PREFIX); }

// Every option name and command name of the program, in any scope.
constexpr std::string_view PROGRAM_NAMES[] = {"--state", "--token", "--server", "--label",   "--modules",
                                              "--once",  "--help",  "-h",       "--version", "-V",
                                              "enroll",  "run",     "status",   "help"};

bool names_program_word(std::string_view arg) {
  const std::string_view name = arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg;
  for (std::string_view known : PROGRAM_NAMES) {
    if (name == known) return true;
  }
  return false;
}

// Replaces every --token value by a placeholder before anything else looks at
// the arguments, wherever it stands: in any scope, as the value another
// option would take, after "--". The value of "--token=…" is always one; the
// argument after a bare "--token" is one unless it is an option or command
// name of the program. Parsing may later decide that such a value belongs
// elsewhere, but no message can quote it any more.
PreparedArgs hide_token_values(const std::vector<std::string>& raw) {
  PreparedArgs hidden;
  auto hide = [&](std::string value) {
    hidden.hidden.push_back(std::move(value));
    return fmt::format("{}{}", HIDDEN_PREFIX, hidden.hidden.size() - 1);
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    if (!names_token(arg)) {
      hidden.args.push_back(arg);
    } else if (arg.size() > TOKEN_OPTION.size()) {
      hidden.args.push_back(fmt::format("{}={}", TOKEN_OPTION, hide(arg.substr(TOKEN_OPTION.size() + 1))));
    } else {
      hidden.args.push_back(arg);
      if (i + 1 < raw.size() && !names_program_word(raw[i + 1])) hidden.args.push_back(hide(raw[++i]));
    }
  }
  return hidden;
}

// The real value behind a placeholder, or the argument itself.
std::string reveal(const PreparedArgs& prepared, const std::string& arg) {
  if (!is_hidden(arg)) return arg;
  return prepared.hidden.at(std::stoul(arg.substr(HIDDEN_PREFIX.size())));
}

// The library's message for arguments left over, in the order given and
// without hidden values. (Its message joins the list back to front.)
std::string not_expected(const std::vector<std::string>& left_over) {
  std::vector<std::string> shown_reversed;
  for (auto it = left_over.rbegin(); it != left_over.rend(); ++it) {
    if (is_hidden(*it)) continue;
    // "--token=…" after "--" keeps its hidden value joined.
    shown_reversed.push_back(names_token(*it) ? std::string(TOKEN_OPTION) : *it);
  }
  return CLI::ExtrasError(shown_reversed).what();
}

struct CommandLineParser {
  CLI::App app{"Pelmora Agent — Host-Monitoring (v0)", PROGRAM_NAME};
  CLI::App* enroll = nullptr;
  CLI::App* run = nullptr;
  CLI::App* status = nullptr;
  CLI::App* help = nullptr;

  std::optional<std::string> state;
  std::optional<std::string> token;  // a placeholder (prepare_args)
  std::optional<std::string> token_file;
  std::optional<std::string> server;
  std::vector<std::string> labels;
  std::vector<std::string> modules;
  std::vector<std::string> help_topic;
  bool once = false;

  CommandLineParser() {
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PELMORA_VERSION),
                         "Print version information and exit");
    app.require_subcommand(0, 1);
    app.get_formatter()->column_width(30);

    const std::string state_help =
        fmt::format("Pfad zur State-/Credential-Datei (0600) [env: {}]", STATE_PATH_ENV);
    add_state(&app, state_help);

    enroll = app.add_subcommand("enroll",
                                "Registriert diesen Host gegen den Server (Token → Identität + Manifest)");
    run = app.add_subcommand("run", "Läuft als Daemon: sammelt Metriken und pusht sie gebatcht");
    status = app.add_subcommand("status", "Zeigt den Enrollment-Status");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic, "The subcommand whose help to print")->expected(0, 1);

    single(enroll, "--token", token, "TOKEN",
           "Opakes Enrollment-Token (`plmr_…`). Bevorzugt als Env-Var (nicht argv) [env: "
           "PELMORA_TOKEN]");
    single(enroll, "--token-file", token_file, "PATH",
           "Datei mit dem Enrollment-Token, `-` für die Standardeingabe (hält es aus argv, Umgebung "
           "und Shell-History)");
    single(enroll, "--server", server, "SERVER",
           fmt::format("API-Basis-URL [env: PELMORA_SERVER] [default: {}]", DEFAULT_SERVER));
    enroll->add_option("--label", labels, "Labels `k=v` (mehrfach angebbar)")
        ->type_name("LABELS")
        ->allow_extra_args(false);
    enroll
        ->add_option("--modules", modules,
                     "Module abwählen (kann NIE mehr gewähren als das Token erlaubt). v0 ungenutzt — Reserve "
                     "für die spätere Multi-Modul-Auswahl")
        ->type_name("MODULES")
        ->allow_extra_args(false);
    enroll
        ->add_flag("--once", once,
                   "Nichts tun, wenn der State schon eine Registrierung hält, die `run` annimmt (für "
                   "Init-Container: das Token wird nie zweimal verbraucht)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    for (CLI::App* sub : {enroll, run, status}) add_state(sub, state_help);
  }

  CLI::Option* add_state(CLI::App* where, const std::string& help_text) {
    return single(where, "--state", state, "STATE", help_text);
  }

  static CLI::Option* single(CLI::App* where, const std::string& name, std::optional<std::string>& into,
                             const std::string& value_name, const std::string& help_text) {
    return where->add_option(name, into, help_text)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false);
  }

  // The command-line library (CLI11 2.1) needs these done around it:
  //  - A value-taking option followed by a separate argument always takes
  //    that argument, even when it is another option ("--token --server=URL"
  //    would make "--server=URL" the token). Here an argument that is an
  //    option of the current scope ("--name", "--name=...", "-x") is never a
  //    value: the option before it has no value, reported in the library's
  //    own wording. Anything else, even when it begins with "-", stays a value.
  //  - It drops an empty value written as "--name=", so every "--name=value"
  //    of a known option is passed on as the two arguments "--name" "value".
  //  - Its list of arguments left over is written back to front, and would
  //    quote a token given to the wrong command or taken as the value of
  //    another option: --token values are replaced by placeholders first
  //    (hide_token_values), "--token" is never the value of an option before
  //    it, and the list is written again (not_expected).
  //  - --state is one option per scope, so the library counts each scope on
  //    its own; the total is counted here.
  //  - parse() of a vector takes the arguments back to front (parse_cli).
  std::variant<PreparedArgs, CliExit> prepare_args(const std::vector<std::string>& given) const {
    PreparedArgs with_hidden = hide_token_values(given);
    const std::vector<std::string>& raw = with_hidden.args;
    PreparedArgs prepared;
    prepared.hidden = std::move(with_hidden.hidden);
    const CLI::App* scope = &app;
    std::size_t state_count = 0;
    auto push_value = [&](std::string_view option, std::string value) {
      if (option == TOKEN_OPTION && !is_hidden(value)) {
        prepared.hidden.push_back(std::move(value));
        value = fmt::format("{}{}", HIDDEN_PREFIX, prepared.hidden.size() - 1);
      }
      prepared.args.push_back(std::move(value));
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const std::string& arg = raw[i];
      if (arg == "--") {
        prepared.args.insert(prepared.args.end(), raw.begin() + static_cast<std::ptrdiff_t>(i), raw.end());
        break;
      }
      const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
      const std::string name = arg.substr(0, eq);
      const CLI::Option* option = find_option(scope, name);
      if (option != nullptr && option->get_items_expected_max() > 0) {
        if (name == "--state") ++state_count;
        prepared.args.push_back(name);
        if (eq != std::string::npos) {
          push_value(name, arg.substr(eq + 1));
        } else if (i + 1 < raw.size()) {
          if (is_option(scope, raw[i + 1]) || names_token(raw[i + 1]))
            return usage_error(
                CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name()).what());
          push_value(name, raw[++i]);
        }
        continue;
      }
      if (option == nullptr && name == TOKEN_OPTION) {
        // --token where it is not known: left over, its value hidden all the
        // same. A second --token is no value; it hides its own.
        prepared.args.push_back(name);
        if (eq != std::string::npos) {
          push_value(name, arg.substr(eq + 1));
        } else if (i + 1 < raw.size() && !is_option(scope, raw[i + 1]) && !names_token(raw[i + 1]) &&
                   (scope != &app || command_named(raw[i + 1]) == nullptr)) {
          push_value(name, raw[++i]);
        }
        continue;
      }
      if (scope == &app && option == nullptr) {
        if (const CLI::App* command = command_named(arg)) scope = command;
      }
      prepared.args.push_back(arg);
    }
    if (state_count > 1) return usage_error(CLI::ArgumentMismatch::AtMost("--state", 1, state_count).what());
    return prepared;
  }

  // The option of the scope that `name` ("--name" or "-x") names.
  static const CLI::Option* find_option(const CLI::App* scope, const std::string& name) {
    if (!name.starts_with("-")) return nullptr;
    for (const CLI::Option* option : scope->get_options()) {
      if (option->check_name(name)) return option;
    }
    return nullptr;
  }

  // Whether `arg` is an option of the scope, also as "--name=value".
  static bool is_option(const CLI::App* scope, const std::string& arg) {
    return find_option(scope, arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg) != nullptr;
  }

  const CLI::App* command_named(const std::string& name) const {
    for (const CLI::App* sub : {enroll, run, status, help}) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  std::string main_help() { return help_of(&app); }

  // Help of the program or one command, with the full command in its usage line.
  std::string help_of(const CLI::App* which) {
    const std::string usage_name =
        which == &app ? PROGRAM_NAME : fmt::format("{} {}", PROGRAM_NAME, which->get_name());
    return app.get_formatter()->make_help(which, usage_name, CLI::AppFormatMode::Normal);
  }

  // What the library left over, from the scope that reported it.
  std::vector<std::string> left_over() const {
    if (app.remaining_size() > 0) return app.remaining();
    for (const CLI::App* sub : {enroll, run, status, help}) {
      if (sub->parsed() && sub->remaining_size() > 0) return sub->remaining();
    }
    return {};
  }

  // The command whose --help was asked for, or the program.
  const CLI::App* help_target() {
    for (CLI::App* sub : {enroll, run, status, help}) {
      if (sub->parsed()) return sub;
    }
    return &app;
  }
};

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& raw_args,
                                     const EnvironmentLookup& environment) {
  CommandLineParser parser;
  if (raw_args.empty()) return CliExit{2, "", parser.main_help()};

  auto prepared_or_exit = parser.prepare_args(raw_args);
  if (auto* exit = std::get_if<CliExit>(&prepared_or_exit)) return *exit;
  const PreparedArgs& prepared = std::get<PreparedArgs>(prepared_or_exit);
  std::vector<std::string> args(prepared.args.rbegin(), prepared.args.rend());
  try {
    parser.app.parse(args);
  } catch (const CLI::ExtrasError&) {
    return usage_error(not_expected(parser.left_over()));
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, parser.help_of(parser.help_target()), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, parser.app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, fmt::format("{}\n", e.what()), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  if (parser.help->parsed()) {
    if (parser.help_topic.empty()) return CliExit{0, parser.main_help(), ""};
    const CLI::App* topic = parser.command_named(parser.help_topic.front());
    if (topic == nullptr)
      return usage_error(fmt::format("unrecognized subcommand '{}'", parser.help_topic.front()));
    return CliExit{0, parser.help_of(topic), ""};
  }

  Cli cli;
  if (parser.enroll->parsed()) {
    cli.command = Command::Enroll;
  } else if (parser.run->parsed()) {
    cli.command = Command::Run;
  } else if (parser.status->parsed()) {
    cli.command = Command::Status;
  } else {
    return usage_error("A subcommand is required");
  }

  // --state may stand before or after the command (counted in prepare_args).
  if (parser.state) {
    cli.state = std::filesystem::path(*parser.state);
  } else if (auto from_env = environment(STATE_PATH_ENV)) {
    cli.state = std::filesystem::path(*from_env);
  }

  if (cli.command == Command::Enroll) {
    EnrollArgs& enroll = cli.enroll;
    if (parser.token_file) {
      if (parser.token || environment("PELMORA_TOKEN"))
        return usage_error("--token-file excludes --token and PELMORA_TOKEN");
    } else if (parser.token) {
      enroll.token = reveal(prepared, *parser.token);
    } else if (auto from_env = environment("PELMORA_TOKEN")) {
      enroll.token = *from_env;
    } else {
      return usage_error(MISSING_TOKEN);
    }
    if (parser.server) {
      enroll.server = *parser.server;
    } else if (auto from_env = environment("PELMORA_SERVER")) {
      enroll.server = *from_env;
    } else {
      enroll.server = DEFAULT_SERVER;
    }
    auto check_utf8 = [](const std::string& value) { return valid_utf8(value); };
    bool all_utf8 = check_utf8(enroll.server);
    for (const auto& value : parser.labels) all_utf8 = all_utf8 && check_utf8(value);
    for (const auto& value : parser.modules) all_utf8 = all_utf8 && check_utf8(value);
    if (!all_utf8) return usage_error(INVALID_UTF8);

    for (const auto& value : parser.labels) {
      std::string reason;
      auto label = parse_label(value, &reason);
      if (!label)
        return usage_error(fmt::format("invalid value '{}' for '--label <LABELS>': {}", value, reason));
      enroll.labels.push_back(std::move(*label));
    }
    // Every "," separates two names; empty names are kept.
    for (const auto& value : parser.modules) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = value.find(',', start);
        enroll.modules.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    enroll.once = parser.once;
    // Last, so that a command line in error never reads standard input.
    if (parser.token_file) {
      enroll.token_file = std::filesystem::path(*parser.token_file);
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
