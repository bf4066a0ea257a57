/*
 * Tests the agent's command-line parser and the built program. parse_cli receives argument vectors
 * and a lookup from test::FakeEnvironment; parse_ok and parse_exit unwrap its variant and record a
 * failure when the other alternative comes back. Each test therefore reads either the parsed Cli
 * or a CliExit with its status and both streams: 0 for help or version, 2 for a usage error, 1 for
 * a command error. The CliBinary tests run the real executable through test::run_agent, with
 * loopback servers and temporary directories, and check exit codes, streams, and that a refused
 * command line sends no request and writes no state. Many cases check that an enrollment token's
 * value never appears in a message.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "enroll.hpp"
#include "error.hpp"
#include "fakes.hpp"
#include "loopback.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The environment the parser is handed: empty unless a test sets variables.
class ParseCli : public ::testing::Test {
 protected:
  // Fresh and empty for each test; tests call set or unset on it and must pass it explicitly to
  // parse_ok or parse_exit, which otherwise use NO_VARIABLES.
  test::FakeEnvironment env_;
};

// Shared default for the helpers, so a call without an environment parses as if no variable were
// set at all.
const test::FakeEnvironment NO_VARIABLES;

// On a CliExit the failure is recorded with the parser's standard error, and a default Cli is
// returned so the test runs on and fails on its own expectations instead of crashing.
Cli parse_ok(const std::vector<std::string>& args, const test::FakeEnvironment& environment = NO_VARIABLES) {
  auto result = parse_cli(args, environment.lookup());
  // get_if returns null when the variant holds a Cli, which is the success path.
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "parse failed: " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

// Counterpart of parse_ok for command lines that must stop before a command runs: help, version
// and usage errors all come back as a CliExit.
CliExit parse_exit(const std::vector<std::string>& args,
                   const test::FakeEnvironment& environment = NO_VARIABLES) {
  auto result = parse_cli(args, environment.lookup());
  // A default CliExit after a failed expectation keeps the caller's checks running, though they
  // will then mostly fail too.
  if (auto* exit = std::get_if<CliExit>(&result)) return *exit;
  ADD_FAILURE() << "parse unexpectedly succeeded";
  return {};
}

TEST(ParseLabel, SplitsAtTheFirstEquals) {
  struct Case {
    std::string text;
    std::string key;
    std::string value;
  };
  // Only the first '=' separates key from value: "a=b=c" gives key "a" and value "b=c". Empty keys
  // and values, and spaces around either, are kept exactly as given, not trimmed or refused.
  for (const Case& c : std::vector<Case>{{"a=b=c", "a", "b=c"},
                                         {"=v", "", "v"},
                                         {"k=", "k", ""},
                                         {"=", "", ""},
                                         {" k = v ", " k ", " v "}}) {
    std::string error;
    // The error text goes through the out-parameter, so a new string is used for each case.
    const auto label = parse_label(c.text, &error);
    // ASSERT stops the test at the first case with no label, since dereferencing an empty optional
    // below would be undefined.
    ASSERT_TRUE(label.has_value()) << c.text;
    EXPECT_EQ(label->first, c.key) << c.text;
    EXPECT_EQ(label->second, c.value) << c.text;
  }
  std::string error;
  // Text without any '=' is refused, and the out-parameter receives the message quoting the input.
  EXPECT_FALSE(parse_label("novalue", &error));
  EXPECT_EQ(error, "erwartet k=v, bekam `novalue`");
}

TEST_F(ParseCli, EnrollArgumentsLabelsAndModules) {
  // Options mix separate values ("--token plmr_x") and joined ones ("--label=a=1"); for a joined
  // label only the first '=' ends the option name.
  const Cli cli = parse_ok({"enroll", "--token", "plmr_x", "--server=https://s.test/", "--label", "b=2",
                            "--label=a=1", "--modules", "a,b", "--modules", "c", "--modules", ",x,,"});
  EXPECT_EQ(cli.command, Command::Enroll);
  EXPECT_EQ(cli.enroll.token, "plmr_x");
  EXPECT_EQ(cli.enroll.server, "https://s.test/");
  // Labels keep command-line order rather than being sorted: b=2 was given before a=1.
  EXPECT_EQ(cli.enroll.labels, (Labels{{"b", "2"}, {"a", "1"}}));
  // Each --modules value is split at commas and the pieces of all repetitions are concatenated,
  // empty pieces included: ",x,," contributes "", "x", "", "".
  EXPECT_EQ(cli.enroll.modules, (std::vector<std::string>{"a", "b", "c", "", "x", "", ""}));
  // The parser leaves state unset when neither --state nor the variable is given; the default path
  // that status prints in the binary test is not filled in here.
  EXPECT_FALSE(cli.state.has_value());
}

TEST_F(ParseCli, EnvironmentFallbacksAndPrecedence) {
  // All three variables are set, so the first parse takes every value from the environment.
  env_.set("PELMORA_TOKEN", "plmr_env");
  env_.set("PELMORA_SERVER", "http://env.test");
  env_.set("PELMORA_AGENT_STATE", "/env/state.toml");
  Cli from_env = parse_ok({"enroll"}, env_);
  EXPECT_EQ(from_env.enroll.token, "plmr_env");
  EXPECT_EQ(from_env.enroll.server, "http://env.test");
  EXPECT_EQ(from_env.state, std::filesystem::path("/env/state.toml"));

  Cli from_args =
      parse_ok({"enroll", "--token", "plmr_arg", "--server", "http://arg.test", "--state", "/a"}, env_);
  EXPECT_EQ(from_args.enroll.token, "plmr_arg");
  EXPECT_EQ(from_args.enroll.server, "http://arg.test");
  EXPECT_EQ(from_args.state, std::filesystem::path("/a"));

  // An empty value given on the command line is a value, and wins.
  Cli empty = parse_ok({"enroll", "--token="}, env_);
  EXPECT_EQ(empty.enroll.token, "");

  env_.unset("PELMORA_SERVER");
  // With the server variable removed and no --server option, the built-in DEFAULT_SERVER applies.
  EXPECT_EQ(parse_ok({"enroll"}, env_).enroll.server, DEFAULT_SERVER);
}

TEST_F(ParseCli, StateBeforeOrAfterTheCommand) {
  // --state belongs to the program and to each command, so it is accepted on either side of the
  // command name, separate or joined.
  EXPECT_EQ(parse_ok({"--state", "/x", "status"}).state, std::filesystem::path("/x"));
  EXPECT_EQ(parse_ok({"status", "--state", "/x"}).state, std::filesystem::path("/x"));
  EXPECT_EQ(parse_ok({"run", "--state=/y"}).state, std::filesystem::path("/y"));
  // A run without --state still parses; the state path is needed only when the command itself
  // reads it.
  EXPECT_EQ(parse_ok({"run"}).command, Command::Run);
  // Not UTF-8 is fine for a path.
  EXPECT_EQ(parse_ok({"status", "--state", "/st\xFF"}).state, std::filesystem::path("/st\xFF"));
}

TEST_F(ParseCli, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case gives a piece of the message, not all of it. Invalid UTF-8 is refused in token,
  // server, label and module values, while --state accepts any bytes as a path. "\xED\xA0\x80" is
  // an encoded surrogate, which next_utf8_sequence rejects because after ED the second byte may be
  // at most 9F.
  const std::vector<Case> cases = {
      {{"--state", "/x"}, "A subcommand is required"},
      {{"bogus"}, "bogus"},
      {{"status", "--bogus"}, "--bogus"},
      {{"enroll"}, "--token"},
      {{"enroll", "--token", "a", "--token", "b"}, "--token"},
      {{"enroll", "--token", "a", "--server", "x", "--server", "y"}, "--server"},
      {{"--state", "/a", "--state", "/b", "status"}, "--state"},
      {{"enroll", "--token"}, "--token"},
      {{"enroll", "--token", "a", "--label", "novalue"},
       "invalid value 'novalue' for '--label <LABELS>': erwartet k=v, bekam `novalue`"},
      {{"enroll", "--token", "plmr_\xFF"}, "invalid UTF-8"},
      {{"enroll", "--token", "a", "--server", "\xC3"}, "invalid UTF-8"},
      {{"enroll", "--token", "a", "--label", "k=\xFF"}, "invalid UTF-8"},
      {{"enroll", "--token", "a", "--modules", "\xED\xA0\x80"}, "invalid UTF-8"},
      {{"status", "-V"}, "-V"},
      {{"run", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    const CliExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    // Usage errors never write to standard output; the whole report goes to standard error.
    EXPECT_THAT(exit.out, IsEmpty());
    // Only a substring is compared, because these messages carry the usage hint and some quote the
    // offending argument.
    EXPECT_THAT(exit.err, HasSubstr(c.message));
  }
}

// The whole of standard error for a usage error with this message.
std::string usage_text(const std::string& message) {
  // Every usage error ends with this hint line, which lets the tests below compare standard error
  // in full.
  return message + "\nRun with --help for more information.\n";
}

TEST_F(ParseCli, AnOptionIsNeverTakenAsTheValueOfTheOptionBefore) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // When the word after a value option is itself an option of the program or of the current
  // command, including --help, -h, -V and --version, it is not taken as the value. The first
  // option is then reported as missing its one value, and the second is neither consumed nor run.
  const std::vector<Case> cases = {
      {{"enroll", "--token", "--server=http://x.test"}, "--token: 1 required TOKEN missing"},
      {{"enroll", "--token", "--server", "http://x.test"}, "--token: 1 required TOKEN missing"},
      {{"enroll", "--token", "--help"}, "--token: 1 required TOKEN missing"},
      {{"enroll", "--label", "--token=plmr_x"}, "--label: 1 required LABELS missing"},
      {{"enroll", "--token", "plmr_x", "--label", "--server=http://x.test"},
       "--label: 1 required LABELS missing"},
      {{"enroll", "--token", "plmr_x", "--modules", "--label"}, "--modules: 1 required MODULES missing"},
      {{"enroll", "--token", "plmr_x", "--server", "-h"}, "--server: 1 required SERVER missing"},
      {{"enroll", "--state", "--token=plmr_x"}, "--state: 1 required STATE missing"},
      {{"--state", "-V"}, "--state: 1 required STATE missing"},
      {{"--state", "--version", "status"}, "--state: 1 required STATE missing"},
      {{"--state", "--state=/x", "status"}, "--state: 1 required STATE missing"},
      {{"status", "--state", "--help"}, "--state: 1 required STATE missing"},
      {{"run", "--state", "-h"}, "--state: 1 required STATE missing"},
  };
  for (const auto& c : cases) {
    const CliExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.out, "") << c.message;
    // Standard error is compared whole, so nothing of the offending argument may be added.
    EXPECT_EQ(exit.err, usage_text(c.message));
  }
}

TEST_F(ParseCli, AValueThatOnlyLooksLikeAnOptionStaysAValue) {
  // Not options of enroll: "-plmr", "--bogus", "-V" (the program's, not the
  // command's), "--tok" (no abbreviations); values joined with "=" are values.
  const Cli cli = parse_ok({"enroll", "--token", "-plmr", "--server", "--bogus", "--label", "-k=-v",
                            "--label=--token=x", "--modules", "-x,--y", "--state", "-V"});
  // "-plmr" and "--bogus" are not options of enroll, so the option before takes them as values;
  // only recognised option names are refused as values.
  EXPECT_EQ(cli.enroll.token, "-plmr");
  EXPECT_EQ(cli.enroll.server, "--bogus");
  EXPECT_EQ(cli.enroll.labels, (Labels{{"-k", "-v"}, {"--token", "x"}}));
  EXPECT_EQ(cli.enroll.modules, (std::vector<std::string>{"-x", "--y"}));
  // "-V" is an option of the program, not of enroll, so inside enroll it is a valid state path.
  EXPECT_EQ(cli.state, std::filesystem::path("-V"));

  // Option names are never abbreviated: "--tok" is not --token and so serves as a value.
  EXPECT_EQ(parse_ok({"enroll", "--token", "--tok"}).enroll.token, "--tok");
  EXPECT_EQ(parse_ok({"enroll", "--token=--server"}).enroll.token, "--server");
  // "--" and "-" directly after a value option are values, not the end-of-options marker.
  EXPECT_EQ(parse_ok({"status", "--state", "--"}).state, std::filesystem::path("--"));
  EXPECT_EQ(parse_ok({"--state", "-", "status"}).state, std::filesystem::path("-"));
  // A command name after --state is its value, so no command is left.
  EXPECT_EQ(parse_exit({"--state", "status"}).err, usage_text("A subcommand is required"));
}

TEST_F(ParseCli, LeftOverArgumentsInTheOrderGivenWithoutTheToken) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Arguments that were not expected are listed in the order given, and "was" or "were" follows
  // their count. A --token in such a place is listed by its name only: the value after it, or
  // joined to it with "=", is left out. Two --token in a row are both listed, and the word after
  // the second one is dropped.
  const std::vector<Case> cases = {
      {{"enrol", "--token", "plmr_secret"}, "The following arguments were not expected: enrol --token"},
      {{"--state", "/x", "enrol", "--token=plmr_secret"},
       "The following arguments were not expected: enrol --token"},
      {{"status", "--bogus", "a", "b"}, "The following arguments were not expected: --bogus a b"},
      {{"run", "extra", "more"}, "The following arguments were not expected: extra more"},
      {{"enroll", "--token", "plmr_secret", "b", "c"}, "The following arguments were not expected: b c"},
      {{"run", "--token", "plmr_secret"}, "The following argument was not expected: --token"},
      {{"run", "--token="}, "The following argument was not expected: --token"},
      {{"--token", "plmr_secret", "status"}, "The following argument was not expected: --token"},
      {{"help", "--token", "plmr_secret"}, "The following argument was not expected: --token"},
      {{"run", "--token", "--token", "plmr_secret"},
       "The following arguments were not expected: --token --token"},
      {{"x", "--token", "--token=plmr_secret"},
       "The following arguments were not expected: x --token --token"},
  };
  // Standard error is compared whole, which also proves that the token values in these cases are
  // missing from it.
  for (const auto& c : cases) {
    const CliExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.err, usage_text(c.message));
  }
}

// A token is hidden wherever it stands: in a scope that has no --token, where
// another option wants its value, after "--", joined or separate.
const std::vector<std::pair<std::vector<std::string>, std::string>> TOKEN_PLACES = {
    {{"status", "--state", "--token", "plmr_SECRET"}, "--state: 1 required STATE missing"},
    {{"run", "--state", "--token=plmr_SECRET"}, "--state: 1 required STATE missing"},
    {{"--state", "--token", "plmr_SECRET", "status"}, "--state: 1 required STATE missing"},
    {{"enroll", "--state", "--token", "plmr_SECRET"}, "--state: 1 required STATE missing"},
    {{"enroll", "--label", "--token", "plmr_SECRET"}, "--label: 1 required LABELS missing"},
    {{"enroll", "--server", "--token=plmr_SECRET"}, "--server: 1 required SERVER missing"},
    {{"status", "--", "--token", "plmr_SECRET"}, "The following argument was not expected: --token"},
    {{"run", "--", "x", "--token=plmr_SECRET"}, "The following arguments were not expected: x --token"},
    {{"enroll", "--token", "plmr_a", "--", "--token", "plmr_SECRET"},
     "The following argument was not expected: --token"},
    {{"status", "--token", "-plmr_SECRET"}, "The following argument was not expected: --token"},
    {{"--token=plmr_SECRET"}, "The following argument was not expected: --token"},
    {{"frobnicate", "--token", "plmr_SECRET"},
     "The following arguments were not expected: frobnicate --token"},
    {{"help", "status", "--token", "plmr_SECRET"}, "COMMAND: At Most 1 required but received 2"},
    {{"status", "--token", "--token", "plmr_SECRET"},
     "The following arguments were not expected: --token --token"},
};

TEST_F(ParseCli, ATokenIsNeverQuotedWhereverItStands) {
  // The same table is run through the built program further down.
  for (const auto& [args, message] : TOKEN_PLACES) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2) << message;
    EXPECT_EQ(exit.out, "") << message;
    EXPECT_EQ(exit.err, usage_text(message));
    // Besides comparing the whole text, the marker that only appears in the token values must not
    // occur anywhere in standard error.
    EXPECT_THAT(exit.err, Not(HasSubstr("SECRET")));
  }
  // Hidden values are still the values they stand for.
  EXPECT_EQ(parse_ok({"enroll", "--token", "--", "--state", "/s"}).enroll.token, "--");
  // Hiding applies only to messages: "-x", a command name and an empty joined value are still
  // accepted as the token, as "--" is in the line above.
  EXPECT_EQ(parse_ok({"enroll", "--token", "-x"}).enroll.token, "-x");
  EXPECT_EQ(parse_ok({"enroll", "--token", "run"}).enroll.token, "run");
  EXPECT_EQ(parse_ok({"enroll", "--token="}).enroll.token, "");
}

TEST_F(ParseCli, RepeatedSingleOptionsReportTheRealCount) {
  // Counts include every occurrence on either side of the command name and in either form:
  // "--state=/a --state /b run --state=/c" reports 3.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--state", "/a", "status", "--state", "/b"}, "--state: At Most 1 required but received 2"},
      {{"--state", "/a", "status", "--state", "/b", "--state", "/c"},
       "--state: At Most 1 required but received 3"},
      {{"--state=/a", "--state", "/b", "run", "--state=/c"}, "--state: At Most 1 required but received 3"},
      {{"enroll", "--token", "a", "--token", "b", "--token=c"}, "--token: At Most 1 required but received 3"},
  };
  for (const auto& [args, message] : cases) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2) << message;
    EXPECT_EQ(exit.err, usage_text(message));
  }
}

TEST_F(ParseCli, InvalidTokenFromTheEnvironmentIsAUsageError) {
  env_.set("PELMORA_TOKEN", "plmr_\xFF");
  // A token read from the environment is checked for UTF-8 just like one given as an argument.
  EXPECT_EQ(parse_exit({"enroll"}, env_).status, 2);
}

TEST_F(ParseCli, HelpAndVersion) {
  // The token variable is set so that the loop can check that no help text ever shows its value.
  env_.set("PELMORA_TOKEN", "plmr_secret_value");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"enroll", "--help"}, {"help", "enroll"}, {"status", "-h"}}) {
    const CliExit exit = parse_exit(args, env_);
    EXPECT_EQ(exit.status, 0) << args.front();
    EXPECT_THAT(exit.err, IsEmpty());
    EXPECT_THAT(exit.out, HasSubstr("Usage: pelmora-agent"));
    EXPECT_THAT(exit.out, Not(HasSubstr("plmr_secret_value")));
  }
  // The program's help lists the state option with its variable and each command with its
  // description.
  const CliExit top = parse_exit({"--help"});
  for (const char* text :
       {"Pelmora Agent — Host-Monitoring (v0)", "--state STATE", "Pfad zur State-/Credential-Datei (0600)",
        "PELMORA_AGENT_STATE", "enroll", "run", "status",
        "Registriert diesen Host gegen den Server (Token → Identität + Manifest)",
        "Läuft als Daemon: sammelt Metriken und pusht sie gebatcht", "Zeigt den Enrollment-Status"}) {
    EXPECT_THAT(top.out, HasSubstr(text));
  }
  // Enroll's help shows every option with its value name, its variable and the default server.
  const CliExit enroll = parse_exit({"enroll", "--help"});
  for (const char* text :
       {"--token TOKEN", "PELMORA_TOKEN",
        "Opakes Enrollment-Token (`plmr_…`). Bevorzugt als Env-Var (nicht argv)", "--server SERVER",
        "API-Basis-URL", "PELMORA_SERVER", DEFAULT_SERVER, "--label LABELS",
        "Labels `k=v` (mehrfach angebbar)", "--modules MODULES",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one help text in two literals
        "Module abwählen (kann NIE mehr gewähren als das Token erlaubt). v0 ungenutzt — Reserve "
        "für die spätere Multi-Modul-Auswahl"}) {
    EXPECT_THAT(enroll.out, HasSubstr(text));
  }
  for (const char* flag : {"-V", "--version"}) {
    const CliExit version = parse_exit({flag});
    EXPECT_EQ(version.status, 0);
    // Version output is the program name, a space, AGENT_VERSION and a newline, for both spellings
    // of the flag.
    EXPECT_EQ(version.out, "pelmora-agent " + std::string(AGENT_VERSION) + "\n");
  }
}

// The whole help of the program and of each command, byte for byte: the
// options in the order the help lists them, the name column 30 wide.
const std::string MAIN_HELP =
    "Pelmora Agent — Host-Monitoring (v0)\n"
    "Usage: pelmora-agent [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -V,--version                Print version information and exit\n"
    "  --state STATE               Pfad zur State-/Credential-Datei (0600) [env: PELMORA_AGENT_STATE]\n"
    "\n"
    "Subcommands:\n"
    "  enroll                      Registriert diesen Host gegen den Server (Token → Identität + Manifest)\n"
    "  run                         Läuft als Daemon: sammelt Metriken und pusht sie gebatcht\n"
    "  status                      Zeigt den Enrollment-Status\n"
    "  help                        Print this message or the help of the given subcommand(s)\n"
    "\n";

// Every command's help repeats this line, since the program's --state is accepted after any
// command name.
const std::string STATE_LINE =
    "  --state STATE               Pfad zur State-/Credential-Datei (0600) [env: PELMORA_AGENT_STATE]\n";

// Builds a command's help from its about line, its usage, the -h line shared by all commands and
// then the command's own options; the final "\n" adds the blank line that closes each help text.
std::string command_help(const std::string& about, const std::string& usage, const std::string& options) {
  return about + "\nUsage: pelmora-agent " + usage +
         "\n\nOptions:\n  -h,--help                   Print this help message and exit\n" + options + "\n";
}

TEST_F(ParseCli, HelpTextsWhole) {
  // The help lists the enroll options in this order and ends with the inherited --state line.
  // Options that may repeat show "..." after their value name.
  const std::string enroll_help = command_help(
      "Registriert diesen Host gegen den Server (Token → Identität + Manifest)", "enroll [OPTIONS]",
      "  --token TOKEN               Opakes Enrollment-Token (`plmr_…`). Bevorzugt als Env-Var (nicht argv) "
      "[env: PELMORA_TOKEN]\n"
      "  --token-file PATH           Datei mit dem Enrollment-Token, `-` für die Standardeingabe (hält es "
      "aus "
      "argv, Umgebung und Shell-History)\n"
      "  --server SERVER             API-Basis-URL [env: PELMORA_SERVER] [default: " +
          std::string(DEFAULT_SERVER) +
          "]\n"
          "  --label LABELS ...          Labels `k=v` (mehrfach angebbar)\n"
          "  --modules MODULES ...       Module abwählen (kann NIE mehr gewähren als das Token erlaubt). v0 "
          "ungenutzt — Reserve für die spätere Multi-Modul-Auswahl\n"
          "  --once                      Nichts tun, wenn der State schon eine Registrierung hält, die `run` "
          "annimmt (für Init-Container: das Token wird nie zweimal verbraucht)\n" +
          STATE_LINE);
  const std::string run_help =
      command_help("Läuft als Daemon: sammelt Metriken und pusht sie gebatcht", "run [OPTIONS]", STATE_LINE);
  const std::string status_help = command_help("Zeigt den Enrollment-Status", "status [OPTIONS]", STATE_LINE);
  // The help command has a positional COMMAND and no --state line, unlike the other commands.
  const std::string help_help =
      "Print this message or the help of the given subcommand(s)\n"
      "Usage: pelmora-agent help [OPTIONS] [COMMAND]\n"
      "\n"
      "Positionals:\n"
      "  COMMAND TEXT                The subcommand whose help to print\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "\n";
  // Help beats other errors in the same scope: "enroll --bogus --help" still prints enroll's help.
  // "--help enroll" shows enroll's help, and "help status -h" shows the help command's own help,
  // not that of status.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, MAIN_HELP},
      {{"-h"}, MAIN_HELP},
      {{"help"}, MAIN_HELP},
      {{"--state", "/x", "--help"}, MAIN_HELP},
      {{"enroll", "--help"}, enroll_help},
      {{"help", "enroll"}, enroll_help},
      {{"--help", "enroll"}, enroll_help},
      {{"enroll", "--token", "plmr_x", "-h"}, enroll_help},
      {{"enroll", "--bogus", "--help"}, enroll_help},
      {{"run", "--help"}, run_help},
      {{"help", "run"}, run_help},
      {{"status", "-h"}, status_help},
      {{"status", "--state", "/a", "--help"}, status_help},
      {{"help", "status"}, status_help},
      {{"help", "help"}, help_help},
      {{"help", "--help"}, help_help},
      {{"help", "status", "-h"}, help_help},
  };
  for (const auto& [args, text] : cases) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0) << args.front();
    EXPECT_EQ(exit.err, "") << args.front();
    // The whole text is compared, so any change to spacing, column width or option order breaks
    // these cases.
    EXPECT_EQ(exit.out, text) << testing::PrintToString(args);
  }
  // Without arguments: the program's help as a usage error.
  const CliExit none = parse_exit({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, MAIN_HELP);
  // The help command with an unknown command name is a usage error that quotes the name.
  EXPECT_EQ(parse_exit({"help", "bogus"}).err, usage_text("unrecognized subcommand 'bogus'"));
}

// --token-file is an option of enroll like any other: never the value of
// the --token before it, so its path is never sent as a token.
TEST_F(ParseCli, ATokenFileOptionIsNoTokenValue) {
  // --token-file is recognised in both forms, so the bare --token before it is reported as missing
  // its value and the path never becomes a token.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"enroll", "--token", "--token-file=/t"}, {"enroll", "--token", "--token-file", "/t"}}) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2) << args[2];
    EXPECT_EQ(exit.err, usage_text("--token: 1 required TOKEN missing")) << args[2];
  }
}

// The less travelled parts of the grammar: flags bundled or given a value,
// "-" and numbers as words, "--" before and within a command.
TEST_F(ParseCli, CornersOfTheGrammar) {
  const std::string version = "pelmora-agent " + std::string(AGENT_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Inside a bundle, -V beats -h in either order. --version=false counts as not given, while
  // --help=false still prints help. A value that cannot be converted is an error that lists the
  // earlier values too, as in "true,junk". A repeated -V is allowed and still prints the version
  // even when enroll's --token is repeated after it. A repeated --token beats --help. "-hx" prints
  // help but "-xh" is an argument that was not expected.
  const std::vector<Case> cases = {
      {{"-hV"}, 0, version, ""},
      {{"-Vh"}, 0, version, ""},
      {{"-V", "-V"}, 0, version, ""},
      {{"-V", "enroll", "--token", "a", "--token", "b"}, 0, version, ""},
      {{"--version=yes"}, 0, version, ""},
      {{"--version=12abc"}, 0, version, ""},
      {{"--version=false"}, 2, "", usage_text("A subcommand is required")},
      {{"--version=0", "-V"}, 0, version, ""},
      {{"--version=junk"}, 2, "", usage_text("Could not convert: --version = junk")},
      {{"-V", "--version=junk"}, 2, "", usage_text("Could not convert: --version = true,junk")},
      {{"--help=false"}, 0, MAIN_HELP, ""},
      {{"-h", "-h"}, 0, MAIN_HELP, ""},
      {{"status", "-hx"}, 0, parse_exit({"status", "--help"}).out, ""},
      {{"status", "-xh"}, 2, "", usage_text("The following argument was not expected: -xh")},
      {{"help", "-V"}, 2, "", usage_text("The following argument was not expected: -V")},
      {{"enroll", "--token", "a", "--token", "b", "--help"},
       2,
       "",
       usage_text("--token: At Most 1 required but received 2")},
      {{"help", "a", "b", "-h"}, 2, "", usage_text("COMMAND: At Most 1 required but received 2")},
      {{"help", "-1"}, 2, "", usage_text("unrecognized subcommand '-1'")},
      {{"help", "-x"}, 2, "", usage_text("The following argument was not expected: -x")},
      {{"help", "--state", "x"}, 2, "", usage_text("The following argument was not expected: --state")},
      {{"status", "-1", "---x", "--=x", "-"},
       2,
       "",
       usage_text("The following arguments were not expected: -1 ---x --=x -")},
      {{"status", "x", "--", "y"}, 2, "", usage_text("The following argument was not expected: y")},
      {{"--", "x"}, 2, "", usage_text("The following arguments were not expected: -- x")},
      {{"--", "--", "status"}, 2, "", usage_text("The following arguments were not expected: -- --")},
      {{"--"}, 2, "", usage_text("A subcommand is required")},
      {{"help", "--", "status"}, 2, "", usage_text("The following argument was not expected: status")},
      {{"status", "--", "-V"}, 0, version, ""},
      {{"status", "--", "--help"}, 0, parse_exit({"status", "--help"}).out, ""},
      {{"enroll", "--once=false", "--token", "--server=x"},
       2,
       "",
       usage_text("--token: 1 required TOKEN missing")},
      {{"--state", "/a", "--state", "-V"}, 2, "", usage_text("--state: 1 required STATE missing")},
      {{"--state", "/a", "--label", "--state"},
       2,
       "",
       usage_text("--state: At Most 1 required but received 2")},
  };
  // Status, output and error are all compared exactly, and the argument vector is printed when any
  // of them differs.
  for (const Case& c : cases) {
    const CliExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(exit.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(exit.err, c.err) << testing::PrintToString(c.args);
  }
  // Commands that run: "--" before the command, or the program's --state
  // after "--" within it.
  EXPECT_EQ(parse_ok({"--", "status"}).command, Command::Status);
  EXPECT_EQ(parse_ok({"status", "--", "--state", "/x"}).state, std::filesystem::path("/x"));
  // An empty joined --state gives an empty path, not an error and not the environment's value.
  EXPECT_EQ(parse_ok({"--state=", "run"}).state, std::filesystem::path(""));
  // "{}" given as the value of --once still sets the flag.
  EXPECT_TRUE(parse_ok({"enroll", "--token", "plmr_x", "--once={}"}).enroll.once);
}

TEST(ReadTokenFile, OneTrailingLineEndIsRemoved) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::string token;
  };
  // Exactly one trailing "\n" or "\r\n" is stripped. A lone "\r", a second line end and spaces
  // stay: "plmr_a\r\n\n" yields "plmr_a\r\n". An empty file and a file holding only a newline both
  // give an empty token.
  const std::vector<Case> cases = {
      {"plmr_a", "plmr_a"},
      {"plmr_a\n", "plmr_a"},
      {"plmr_a\r\n", "plmr_a"},
      {"plmr_a\n\n", "plmr_a\n"},
      {"plmr_a\r", "plmr_a\r"},
      {"plmr_a\r\n\n", "plmr_a\r\n"},
      {" plmr_a \n", " plmr_a "},
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto path = dir / "token";
    // The same path is overwritten for each case, so every read sees only that case's content.
    test::write_file(path, c.content);
    EXPECT_EQ(read_token_file(path), c.token) << testing::PrintToString(c.content);
    // The same through a pipe, as standard input.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each content is a few bytes and fits the pipe buffer, so this write does not block even
    // though nothing reads yet.
    ASSERT_EQ(::write(fds[1], c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    ::close(fds[1]);
    // "-" selects standard input, and the second argument replaces it with the pipe's read end.
    EXPECT_EQ(read_token_file("-", fds[0]), c.token) << testing::PrintToString(c.content);
    ::close(fds[0]);
  }
}

TEST(ReadTokenFile, UnreadableFilesFailWithTheSystemsError) {
  test::TempDir dir;
  test::write_file(dir / "huge", std::string(70000, 'x'));
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // Messages carry the system's text with its errno number. A file over 65536 bytes is refused,
  // and the 70000-byte file exceeds that limit.
  const std::vector<Case> cases = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)"},
      {dir / "huge", "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Failure is reported by throwing Error; reaching the next line means the file was read.
    try {
      read_token_file(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message) << c.path;
    }
  }
}

TEST_F(ParseCli, TokenFile) {
  test::TempDir dir;
  test::write_file(dir / "token", "plmr_from_file\n");
  test::write_file(dir / "empty", "\n");
  const std::string token_path = (dir / "token").string();
  // The file's single trailing newline is removed, for both the separate and the joined form.
  EXPECT_EQ(parse_ok({"enroll", "--token-file", token_path}).enroll.token, "plmr_from_file");
  EXPECT_EQ(parse_ok({"enroll", "--token-file=" + token_path}).enroll.token, "plmr_from_file");

  // Usage errors, all with status 2 and before the file is read.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_token;
    std::string message;
  };
  const std::string missing = (dir / "missing").string();
  // Conflicts are found before the file is read, so a missing path still yields the conflict
  // message, and even an empty token variable conflicts. A file holding only a newline gives an
  // empty token, which is reported as required. Option counts and label syntax are checked before
  // the file too.
  const std::vector<Case> cases = {
      {{"enroll", "--token-file", token_path, "--token", "plmr_x"}, {}, "--token-file excludes --token"},
      {{"enroll", "--token", "plmr_x", "--token-file", missing}, {}, "--token-file excludes --token"},
      {{"enroll", "--token-file", missing}, "plmr_env", "--token-file excludes --token and PELMORA_TOKEN"},
      {{"enroll", "--token-file", missing}, "", "--token-file excludes --token and PELMORA_TOKEN"},
      {{"enroll", "--token-file", (dir / "empty").string()}, {}, "--token or --token-file is required"},
      {{"enroll", "--token-file", token_path, "--token-file", token_path}, {}, "--token-file"},
      {{"enroll", "--token-file"}, {}, "--token-file: 1 required PATH missing"},
      {{"enroll", "--token-file", "--server=http://x.test"}, {}, "--token-file: 1 required PATH missing"},
      {{"enroll", "--token-file", missing, "--label", "novalue"}, {}, "erwartet k=v"},
      {{"run", "--token-file", token_path}, {}, "not expected: --token-file"},
  };
  for (const Case& c : cases) {
    test::FakeEnvironment env;
    // Each case builds its own environment; an empty optional leaves the token variable unset,
    // while "" sets it to empty.
    if (c.env_token) env.set("PELMORA_TOKEN", *c.env_token);
    const CliExit exit = parse_exit(c.args, env);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_THAT(exit.err, HasSubstr(c.message));
    // Cases that do read the file must still not echo its content in an error.
    EXPECT_THAT(exit.err, Not(HasSubstr("plmr_from_file")));
  }
  // A token file that is not UTF-8 is refused like a token given as an argument.
  test::write_file(dir / "latin1", "plmr_\xFF\n");
  EXPECT_THAT(parse_exit({"enroll", "--token-file", (dir / "latin1").string()}).err,
              HasSubstr("invalid UTF-8"));

  // A file that cannot be read is a command error, reported as such.
  const CliExit unreadable = parse_exit({"enroll", "--token-file", missing});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "Error: No such file or directory (os error 2)\n");

  const CliExit help = parse_exit({"enroll", "--help"});
  EXPECT_THAT(help.out, HasSubstr("--token-file PATH"));
  EXPECT_THAT(help.out, HasSubstr("Datei mit dem Enrollment-Token, `-` für die Standardeingabe"));
}

// Through the built program: streams and exit statuses.
// --once is a plain flag of enroll; with it the token file is left for the
// command to read, once it knows that enrolling is needed.
TEST_F(ParseCli, Once) {
  test::TempDir dir;
  test::write_file(dir / "token", "plmr_from_file\n");
  const std::string token_path = (dir / "token").string();
  const std::string missing = (dir / "missing").string();

  EXPECT_FALSE(parse_ok({"enroll", "--token", "plmr_x"}).enroll.once);
  const Cli given = parse_ok({"enroll", "--once", "--token", "plmr_x"});
  EXPECT_TRUE(given.enroll.once);
  EXPECT_EQ(given.enroll.token, "plmr_x");
  EXPECT_FALSE(given.enroll.token_file);
  EXPECT_TRUE(parse_ok({"enroll", "--token", "plmr_x", "--once=true"}).enroll.once);

  // With --once the file is not read during parsing: token stays empty and token_file keeps the
  // path until take_token_file is called, so a missing file parses fine.
  Cli deferred = parse_ok({"enroll", "--token-file", missing, "--once"});
  EXPECT_TRUE(deferred.enroll.once);
  EXPECT_EQ(deferred.enroll.token, "");
  EXPECT_EQ(deferred.enroll.token_file, std::filesystem::path(missing));
  // take_token_file returns a CliExit only on failure; here the missing file gives status 1 with
  // the system's message.
  const auto unreadable = take_token_file(deferred.enroll);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 1);
  EXPECT_EQ(unreadable->err, "Error: No such file or directory (os error 2)\n");

  Cli from_file = parse_ok({"enroll", "--once", "--token-file", token_path});
  EXPECT_EQ(from_file.enroll.token, "");
  // On success it returns nothing, moves the file's token into token and clears token_file, so a
  // later call finds nothing left to read.
  EXPECT_FALSE(take_token_file(from_file.enroll));
  EXPECT_EQ(from_file.enroll.token, "plmr_from_file");
  EXPECT_FALSE(from_file.enroll.token_file);
  // Without --once the file is read while parsing, as before.
  const Cli read_now = parse_ok({"enroll", "--token-file", token_path});
  EXPECT_EQ(read_now.enroll.token, "plmr_from_file");
  EXPECT_FALSE(read_now.enroll.token_file);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // --once is a flag that may appear only once. "--once=false" is refused instead of being read as
  // false. The flag belongs to enroll alone, not to the program or the other commands. --once does
  // not excuse a missing token.
  const std::vector<Case> cases = {
      {{"enroll", "--once", "--once", "--token", "plmr_x"}, "--once: At Most 1 required but received 2"},
      {{"enroll", "--once=false", "--token", "plmr_x"}, "once was given a disallowed flag override"},
      {{"enroll", "--once"}, "--token or --token-file is required"},
      {{"enroll", "--once", "--token-file", missing, "--token", "plmr_x"}, "--token-file excludes --token"},
      {{"run", "--once"}, "not expected: --once"},
      {{"status", "--once"}, "not expected: --once"},
      {{"--once", "enroll", "--token", "plmr_x"}, "not expected: --once"},
      // A bare --token does not take the flag for its value.
      {{"enroll", "--token", "--once"}, "--token: 1 required TOKEN missing"},
  };
  for (const Case& c : cases) {
    const CliExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_THAT(exit.err, HasSubstr(c.message));
  }
  // The trailing space keeps the match from being a prefix of some longer option name.
  EXPECT_THAT(parse_exit({"enroll", "--help"}).out, HasSubstr("--once "));
}

TEST(CliBinary, ExitStatusesAndStreams) {
  test::TempDir dir;
  const std::string missing = (dir / "none.toml").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    bool err_empty;
    std::string out_prefix;
  };
  // In the built binary, no arguments or an unknown command give 2 with nothing on standard
  // output. status without a state file still succeeds with 0 and reports that the host is not
  // registered. enroll with no token argument is a usage error.
  const std::vector<Case> cases = {
      {{}, 2, true, false, ""},
      {{"--help"}, 0, false, true, "Pelmora Agent"},
      {{"help"}, 0, false, true, "Pelmora Agent"},
      {{"--version"}, 0, false, true, "pelmora-agent " + std::string(AGENT_VERSION) + "\n"},
      {{"--state", missing}, 2, true, false, ""},
      {{"frobnicate"}, 2, true, false, ""},
      {{"status", "--state", missing}, 0, false, true, "Status: NICHT registriert"},
      {{"enroll", "--state", missing}, 2, true, false, ""},
  };
  for (const auto& c : cases) {
    // The case name is the first argument, or "(none)" for an empty vector, so the messages show
    // which run failed.
    const auto result = test::run_agent(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(result.exit_code, c.status) << name;
    EXPECT_EQ(result.out.empty(), c.out_empty) << name << ": " << result.out;
    EXPECT_EQ(result.err.empty(), c.err_empty) << name << ": " << result.err;
    EXPECT_THAT(result.out, StartsWith(c.out_prefix)) << name;
  }
  // Without arguments the help goes to standard error.
  EXPECT_THAT(test::run_agent({}).err, HasSubstr("Usage: pelmora-agent"));
}

TEST(CliBinary, CommandErrorIsReportedWithStatusOne) {
  test::TempDir dir;
  const auto state = dir / "agent.toml";
  // run with a missing state file is a command error: status 1, nothing on standard output, and
  // one line on standard error with the path and the system's message.
  const auto result = test::run_agent({"run", "--state", state.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Agent-State " + state.string() +
                            " nicht lesbar: No such file or directory (os error 2) — zuerst `pelmora-agent "
                            "enroll` ausführen?\n");
}

TEST(CliBinary, StateFromTheEnvironmentAndOptionPrecedence) {
  test::TempDir dir;
  const std::string env_path = (dir / "env.toml").string();
  const std::string opt_path = (dir / "opt.toml").string();
  // The path in the status report shows which source won: the variable alone here, the option over
  // the variable next.
  const auto from_env = test::run_agent({"status"}, {{"PELMORA_AGENT_STATE", env_path}});
  EXPECT_EQ(from_env.out,
            "Status: NICHT registriert (" + env_path + "). `pelmora-agent enroll` ausführen.\n");
  const auto both = test::run_agent({"status", "--state", opt_path}, {{"PELMORA_AGENT_STATE", env_path}});
  EXPECT_EQ(both.out, "Status: NICHT registriert (" + opt_path + "). `pelmora-agent enroll` ausführen.\n");
  // With neither the variable nor the option, status reports the default state path.
  const auto neither = test::run_agent({"status"});
  EXPECT_EQ(
      neither.out,
      "Status: NICHT registriert (/var/lib/pelmora-agent/agent.toml). `pelmora-agent enroll` ausführen.\n");
}

// An option where a value belongs must not turn into a value that reaches a
// server: no request is made, and no state is written.
TEST(CliBinary, AnOptionInPlaceOfAValueSendsNothing) {
  test::TempDir dir;
  const std::string state = (dir / "agent.toml").string();
  // There are two servers: one for the argument and one set as the environment's server, both
  // answering 201, so any request that slipped through would be counted on one of them.
  test::LoopbackServer server({}, {});
  test::LoopbackServer env_server({}, {});
  server.set_fallback(test::Reply{.status = 201});
  env_server.set_fallback(test::Reply{.status = 201});
  // The environment supplies a valid token and server, so a refused command line is the only thing
  // that keeps a request from being made.
  const test::Env env = {{"PELMORA_TOKEN", "plmr_env"}, {"PELMORA_SERVER", env_server.url()}};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"enroll", "--state", state, "--token", "--server=" + server.url()},
       "--token: 1 required TOKEN missing"},
      {{"enroll", "--state", state, "--label", "--token=plmr_arg", "--server", server.url()},
       "--label: 1 required LABELS missing"},
      {{"enroll", "--state", state, "--token", "plmr_arg", "--label", "--server=" + server.url()},
       "--label: 1 required LABELS missing"},
      {{"enrol", "--state", state, "--token", "plmr_arg"},
       "The following arguments were not expected: enrol --token"},
  };
  for (const auto& c : cases) {
    const auto result = test::run_agent(c.args, env);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
    EXPECT_EQ(result.err, usage_text(c.message));
  }
  // No request reached either server and no state file was created.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(env_server.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(CliBinary, ATokenIsNeverQuotedWhereverItStands) {
  for (const auto& [args, message] : TOKEN_PLACES) {
    // Uses the same table as the parser test, but through the built program's standard error.
    const auto result = test::run_agent(args);
    EXPECT_EQ(result.exit_code, 2) << message;
    EXPECT_EQ(result.err, usage_text(message));
  }
}

// Exit code and captured standard error of a run whose standard output is /dev/full; -1 until set.
struct FullRun {
  int status = -1;
  std::string err;
};

// Runs the agent with standard output on /dev/full, where every write fails
// with ENOSPC, and captures standard error.
FullRun run_to_full(const std::vector<std::string>& args) {
  // NO_COLOR asks for uncoloured output, so standard error can be compared as plain text.
  const test::RunResult result =
      test::run_agent_with(args, {.env = {{"NO_COLOR", "1"}}, .out = test::Output::file("/dev/full")});
  return FullRun{result.exit_code, result.err};
}

// Every report of a command that cannot reach its reader fails the command
// with the system's error; what goes to standard error keeps its status.
TEST(CliBinary, OutputThatCannotBeWrittenFails) {
  test::TempDir dir;
  const std::string missing = (dir / "none.toml").string();
  const std::string enrolled = (dir / "enrolled.toml").string();
  AgentState state{
      .server = "https://127.0.0.1:9/", .agent_id = "ag-1", .agent_token = "tok-1", .modules = {}};
  // This state file already holds an enrollment, so status has a registered report to write.
  test::write_file(enrolled, serialize_state(state));
  test::LoopbackServer server({}, {});
  // Answers every request as a successful enrollment, so enroll gets as far as its report and
  // fails only on writing it.
  server.set_fallback(
      test::Reply{.status = 201,
                  .body = R"({"agent_id":"ag-2","agent_token":"tok-2","modules":{"monitoring":{"ingest_url":)"
                          R"("http://127.0.0.1:9/ingest","sample_interval_s":5,"push_interval_s":15}}})"});
  // ENOSPC from /dev/full, as the system's message with errno 28.
  const std::string full = "Error: No space left on device (os error 28)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // "" to check only that there is some
  };
  // Help, version, status and enroll all end with status 1 and the device-full error, because
  // their report goes to standard output. Usage errors and command errors write to standard error
  // and keep their own status and text.
  const std::vector<Case> cases = {
      {{"--help"}, 1, full},
      {{"-h"}, 1, full},
      {{"help"}, 1, full},
      {{"help", "enroll"}, 1, full},
      {{"run", "--help"}, 1, full},
      {{"status", "-h"}, 1, full},
      {{"--version"}, 1, full},
      {{"-V"}, 1, full},
      {{"status", "--state", missing}, 1, full},
      {{"status", "--state", enrolled}, 1, full},
      {{"enroll", "--state", (dir / "new.toml").string(), "--token", "plmr_x", "--server", server.url()},
       1,
       full},
      // Texts on standard error are unaffected.
      {{}, 2, ""},
      {{"frobnicate"}, 2, usage_text("The following argument was not expected: frobnicate")},
      {{"run", "--state", missing}, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string name =
        c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    const FullRun run = run_to_full(c.args);
    EXPECT_EQ(run.status, c.status) << name << ": " << run.err;
    // An empty expected text checks only that something was written and that it is not the
    // device-full error.
    if (c.err.empty()) {
      EXPECT_THAT(run.err, Not(IsEmpty())) << name;
      EXPECT_THAT(run.err, Not(HasSubstr("os error 28"))) << name;
    } else {
      EXPECT_EQ(run.err, c.err) << name;
    }
  }
  // The enrollment itself went through; only its report was lost.
  EXPECT_TRUE(std::filesystem::exists(dir / "new.toml"));
}

// The token from a file reaches the server exactly; an unreadable file or a
// conflicting token sends nothing.
TEST(CliBinary, TokenFromAFile) {
  test::TempDir dir;
  const std::string state = (dir / "agent.toml").string();
  test::LoopbackServer server({}, {});
  server.set_fallback(
      test::Reply{.status = 201, .body = R"({"agent_id":"a-1","agent_token":"t","modules":{}})"});
  // The CRLF ending is stripped by read_token_file, so the request must carry the bare token.
  test::write_file(dir / "token", "plmr_file_token\r\n");

  // A token file that cannot be read fails the command with status 1 before any request.
  const auto refused = test::run_agent(
      {"enroll", "--state", state, "--token-file", (dir / "missing").string(), "--server", server.url()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: No such file or directory (os error 2)\n");
  // A token file together with the token variable is a usage error; the two checks below show that
  // nothing was sent and no state was written.
  const auto conflict = test::run_agent(
      {"enroll", "--state", state, "--token-file", (dir / "token").string(), "--server", server.url()},
      {{"PELMORA_TOKEN", "plmr_env"}});
  EXPECT_EQ(conflict.exit_code, 2);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state));

  const auto enrolled = test::run_agent(
      {"enroll", "--state", state, "--token-file", (dir / "token").string(), "--server", server.url()});
  EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;
  ASSERT_EQ(server.requests().size(), 1u);
  // The request body starts with the exact token from the file, without its line end.
  EXPECT_THAT(server.requests()[0].body, StartsWith(R"({"enroll_token":"plmr_file_token","hostname":)"));
}

TEST(CliBinary, ClosedStandardStreamsAreReopened) {
  // With all three standard descriptors closed, the report is written to
  // /dev/null and the command succeeds; writing to a closed descriptor would fail.
  test::TempDir dir;
  const auto result = test::run_agent_with(
      {"status", "--state", (dir / "none.toml").string()},
      {.out = test::Output::closed(), .err = test::Output::closed(), .stdin_closed = true});
  // Status 0 shows the report was written without error; a failed write makes the exit status 1,
  // as in the /dev/full cases.
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
}  // namespace pelmora
