#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "environment.hpp"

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
  // --once: nothing to do when the state file already holds an enrollment.
  bool once = false;
  // The --token-file still to be read (take_token_file); with --once it is
  // read only once enrolling turns out to be needed.
  std::optional<std::filesystem::path> token_file;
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
// variables PELMORA_AGENT_STATE, PELMORA_TOKEN and PELMORA_SERVER of `environment`.
// `enroll --token-file` is read here (take_token_file), once the command line
// is known to be valid, except with --once, where the caller reads it.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const EnvironmentLookup& environment);

// Reads `enroll.token_file`, if one is still to be read, into `enroll.token`:
// a file that cannot be read is the error report with status 1, an empty
// token the usage error of a missing one, a token that is not UTF-8 the
// usage error of invalid UTF-8.
std::optional<CliExit> take_token_file(EnrollArgs& enroll);

// The token kept in a file, or on standard input (`stdin_fd`) for "-": the
// whole content with one trailing line end (LF or CR LF) removed, so a file
// written by an editor or `echo` works. Any file that can be read will do
// (a pipe, a FIFO, process substitution); a directory or a read error throws
// Error with the operating system's error, anything over 64 KiB throws
// "larger than 65536 bytes".
std::string read_token_file(const std::filesystem::path& path, int stdin_fd = 0);

// One --label value as (key, value), split at the first "="; nullopt and the
// reason in `error` when there is no "=".
std::optional<std::pair<std::string, std::string>> parse_label(std::string_view text, std::string* error);

}  // namespace pelmora
