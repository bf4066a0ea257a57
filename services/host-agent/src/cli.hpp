#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora {

inline constexpr const char* PROGRAM_NAME = "pelmora-agent";
// Used by enroll when neither --server nor PELMORA_SERVER is given; set at
// build time (cache variable PELMORA_DEFAULT_SERVER).
inline constexpr const char* DEFAULT_SERVER = PELMORA_DEFAULT_SERVER;

enum class Command { Enroll, Run, Status };

struct EnrollArgs {
  std::string token;
  std::string server;
  std::vector<std::pair<std::string, std::string>> labels;  // command-line order
  std::vector<std::string> modules;                         // reserved; read by no command
};

// The parsed command line.
struct Cli {
  std::optional<std::filesystem::path> state;
  Command command = Command::Status;
  EnrollArgs enroll;
};

// Parsing ended without a command to run: help, version or a usage error,
// with the text for each stream and the exit status.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name) together with the
// environment variables PELMORA_AGENT_STATE, PELMORA_TOKEN and PELMORA_SERVER.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// One --label value as (key, value), split at the first "="; nullopt and the
// reason in `error` when there is no "=".
std::optional<std::pair<std::string, std::string>> parse_label(std::string_view text, std::string* error);

}  // namespace pelmora
