#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdlib>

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

constexpr std::string_view USAGE_HINT = "Run with --help for more information.\n";

CliExit usage_error(std::string_view message) {
  return CliExit{2, "", fmt::format("{}\n{}", message, USAGE_HINT)};
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The parser drops an empty value written as "--option=": pass it as a
// separate empty argument instead, so "--token=" means an empty token.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  bool options_ended = false;
  for (const auto& arg : args) {
    if (!options_ended && arg == "--") options_ended = true;
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

struct Parser {
  CLI::App app{"Pelmora Agent — Host-Monitoring (v0)", PROGRAM_NAME};
  CLI::App* enroll = nullptr;
  CLI::App* run = nullptr;
  CLI::App* status = nullptr;
  CLI::App* help = nullptr;

  std::vector<std::string> state;
  std::vector<std::string> token;
  std::vector<std::string> server;
  std::vector<std::string> labels;
  std::vector<std::string> modules;
  std::vector<std::string> help_topic;

  CLI::Option* state_option = nullptr;
  std::vector<CLI::Option*> sub_state_options;
  CLI::Option* token_option = nullptr;
  CLI::Option* server_option = nullptr;

  Parser() {
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PELMORA_VERSION),
                         "Print version information and exit");
    app.require_subcommand(0, 1);
    app.get_formatter()->column_width(30);

    const std::string state_help =
        fmt::format("Pfad zur State-/Credential-Datei (0600) [env: {}]", STATE_PATH_ENV);
    state_option = add_state(&app, state_help);

    enroll = app.add_subcommand("enroll",
                                "Registriert diesen Host gegen den Server (Token → Identität + Manifest)");
    run = app.add_subcommand("run", "Läuft als Daemon: sammelt Metriken und pusht sie gebatcht");
    status = app.add_subcommand("status", "Zeigt den Enrollment-Status");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic, "The subcommand whose help to print")->expected(0, 1);

    token_option = single(enroll, "--token", token, "TOKEN",
                          "Opakes Enrollment-Token (`plmr_…`). Bevorzugt als Env-Var (nicht argv) [env: "
                          "PELMORA_TOKEN]");
    server_option = single(enroll, "--server", server, "SERVER",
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
    for (CLI::App* sub : {enroll, run, status}) sub_state_options.push_back(add_state(sub, state_help));
  }

  CLI::Option* add_state(CLI::App* where, const std::string& help_text) {
    return single(where, "--state", state, "STATE", help_text);
  }

  static CLI::Option* single(CLI::App* where, const std::string& name, std::vector<std::string>& into,
                             const std::string& value_name, const std::string& help_text) {
    return where->add_option(name, into, help_text)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false);
  }

  std::string main_help() { return help_of(&app); }

  // Help of the program or one command, with the full command in its usage line.
  std::string help_of(const CLI::App* which) {
    const std::string usage_name =
        which == &app ? PROGRAM_NAME : fmt::format("{} {}", PROGRAM_NAME, which->get_name());
    return app.get_formatter()->make_help(which, usage_name, CLI::AppFormatMode::Normal);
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

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& raw_args) {
  Parser parser;
  if (raw_args.empty()) return CliExit{2, "", parser.main_help()};

  std::vector<std::string> args = split_empty_assignments(raw_args);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments back to front
  try {
    parser.app.parse(args);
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
    CLI::App* topic = nullptr;
    for (CLI::App* sub : {parser.enroll, parser.run, parser.status, parser.help}) {
      if (sub->get_name() == parser.help_topic.front()) topic = sub;
    }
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

  // --state may stand before and after the command, once in all.
  std::size_t state_count = parser.state_option->count();
  for (const CLI::Option* option : parser.sub_state_options) state_count += option->count();
  if (state_count > 1) return usage_error("--state: At Most 1 required but received 2");
  if (!parser.state.empty()) {
    cli.state = std::filesystem::path(parser.state.front());
  } else if (auto from_env = environment(STATE_PATH_ENV)) {
    cli.state = std::filesystem::path(*from_env);
  }

  if (cli.command == Command::Enroll) {
    EnrollArgs& enroll = cli.enroll;
    if (!parser.token.empty()) {
      enroll.token = parser.token.front();
    } else if (auto from_env = environment("PELMORA_TOKEN")) {
      enroll.token = *from_env;
    } else {
      return usage_error("--token is required (or set PELMORA_TOKEN)");
    }
    if (!parser.server.empty()) {
      enroll.server = parser.server.front();
    } else if (auto from_env = environment("PELMORA_SERVER")) {
      enroll.server = *from_env;
    } else {
      enroll.server = DEFAULT_SERVER;
    }
    auto check_utf8 = [](const std::string& value) { return valid_utf8(value); };
    bool all_utf8 = check_utf8(enroll.token) && check_utf8(enroll.server);
    for (const auto& value : parser.labels) all_utf8 = all_utf8 && check_utf8(value);
    for (const auto& value : parser.modules) all_utf8 = all_utf8 && check_utf8(value);
    if (!all_utf8) return usage_error("invalid UTF-8 was detected in one or more arguments");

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
  }
  return cli;
}

}  // namespace pelmora
