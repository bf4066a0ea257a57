// The command-line parser on argument lists from the fuzz input (arguments
// separated by NUL bytes), with parse_label on the first argument alone.
//  - parse_label: a text with "=" splits into key and value that join back
//    to the text, the key without "="; a text without gives the reason with
//    the whole text quoted.
//  - parse_cli never throws; a usage error exits with 2 and writes only to
//    standard error; help and version exit with 0 and write only to standard
//    output; a --token-file that cannot be read is the error report with 1.
//    Standard input is /dev/null, so "--token-file -" reads nothing.
//  - A --token value never appears in what the parser writes, wherever it
//    stands (any scope, after "--", where another option wants a value), and
//    never becomes the value of anything but the token. The harness plants a
//    marker as the value of every --token it finds in the list: the text
//    after "--token=", and the argument after a bare "--token" unless that is
//    an option or command name of the program.
//  - Labels of a parsed enroll are, in order, the --label values split.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"

namespace {

constexpr std::string_view MARKER = "plmr_\x01marker\x01";

bool program_word(const std::string& arg) {
  const std::string name = arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg;
  for (const char* known : {"--state", "--token", "--token-file", "--server", "--label", "--modules",
                            "--once", "--help", "-h", "--version", "-V", "enroll", "run", "status", "help"}) {
    if (name == known) return true;
  }
  return false;
}

bool holds_marker_or_nul(std::string_view text) {
  return text.find("marker") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

[[noreturn]] void fail(const std::vector<std::string>& args, const std::string& what) {
  std::fprintf(stderr, "arguments:");
  for (const auto& arg : args) std::fprintf(stderr, " [%s]", arg.c_str());
  std::fprintf(stderr, "\n%s\n", what.c_str());
  std::abort();
}

void check_label(const std::string& text) {
  std::string reason;
  const auto label = pelmora::parse_label(text, &reason);
  if (text.find('=') == std::string::npos) {
    if (label) fail({text}, "label without \"=\" accepted");
    if (reason != "erwartet k=v, bekam `" + text + "`") fail({text}, "reason " + reason);
    return;
  }
  if (!label) fail({text}, "label with \"=\" refused");
  if (label->first.find('=') != std::string::npos) fail({text}, "key holds \"=\"");
  if (label->first + "=" + label->second != text) fail({text}, "key and value do not join back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool stdin_is_empty = [] {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::dup2(fd, 0) == 0 && ::close(fd) == 0;
  }();
  if (!stdin_is_empty) std::abort();
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < input.size() && args.size() < 16) {
    const std::size_t nul = input.find('\0', start);
    args.emplace_back(
        input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (!args.empty()) check_label(args.front());

  // The marker is the value of every --token (the argument after it, unless
  // that is "--" or the end). Lists that hold it anywhere else say nothing.
  bool marker_elsewhere = false;
  for (const auto& arg : args) marker_elsewhere = marker_elsewhere || arg.find("marker") != std::string::npos;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--token" && i + 1 < args.size() && !program_word(args[i + 1])) {
      args[++i] = MARKER;
    } else if (args[i].starts_with("--token=")) {
      args[i] = "--token=" + std::string(MARKER);
    }
  }

  // No variables: the command line alone decides.
  const auto result = pelmora::parse_cli(args, [](const char*) { return std::optional<std::string>(); });
  if (const auto* exit = std::get_if<pelmora::CliExit>(&result)) {
    bool token_file = false;
    for (const auto& arg : args) token_file = token_file || arg.starts_with("--token-file");
    if (exit->status == 1 && !(token_file && exit->out.empty() && exit->err.starts_with("Error: ")))
      fail(args, "exit status 1 without an unreadable --token-file: " + exit->err);
    if (exit->status != 0 && exit->status != 1 && exit->status != 2)
      fail(args, "exit status " + std::to_string(exit->status));
    if (exit->status == 2 && !exit->out.empty()) fail(args, "usage error on standard output");
    if (exit->status == 0 && (exit->out.empty() || !exit->err.empty()))
      fail(args, "help not on standard output");
    if (!marker_elsewhere) {
      for (const std::string* text : {&exit->out, &exit->err}) {
        if (text->find("marker") != std::string::npos) fail(args, "token shown: " + *text);
        if (text->find('\0') != std::string::npos) fail(args, "NUL byte in: " + *text);
      }
    }
    return 0;
  }
  const auto& cli = std::get<pelmora::Cli>(result);
  if (!marker_elsewhere) {
    // Neither a token nor its stand-in ends up anywhere else.
    const auto& enroll = cli.enroll;
    bool leaked = cli.state && holds_marker_or_nul(cli.state->native());
    leaked = leaked || holds_marker_or_nul(enroll.server) || enroll.token.find('\0') != std::string::npos;
    for (const auto& [key, value] : enroll.labels) leaked = leaked || holds_marker_or_nul(key + value);
    for (const auto& name : enroll.modules) leaked = leaked || holds_marker_or_nul(name);
    if (leaked) fail(args, "token or its stand-in outside the token");
  }
  if (cli.command != pelmora::Command::Enroll) return 0;
  // The labels, in order, are the --label values after the command, split at
  // the first "=". In a list that parsed, every value option of enroll is
  // followed by its value.
  std::vector<std::pair<std::string, std::string>> labels;
  std::size_t i = 0;
  while (i < args.size() && args[i] != "enroll") ++i;
  for (++i; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--token" || args[i] == "--server" || args[i] == "--modules" || args[i] == "--state") {
      ++i;
      continue;
    }
    if (args[i] == "--label" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with("--label=")) {
      value = args[i].substr(8);
    } else {
      continue;
    }
    const std::size_t eq = value.find('=');
    labels.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  }
  if (labels != cli.enroll.labels) fail(args, "labels differ from the --label values");
  return 0;
}
