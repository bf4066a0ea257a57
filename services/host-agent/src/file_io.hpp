#pragma once

// Whole files and byte streams: the one place that repeats interrupted calls,
// finishes short writes and bounds what is read, so no caller needs the
// runtime or its own loop to move bytes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pelmora {

// Every text file the agent reads (the state file, os-release, cgroup files)
// is far smaller; a longer one is refused rather than read into memory.
inline constexpr std::size_t MAX_TEXT_FILE_BYTES = std::size_t{1} << 20;

// Writes all of `bytes` to `fd`, repeating a write interrupted by a signal.
// Returns 0, the errno of the failed write, or -1 when a write accepted no bytes.
int write_all(int fd, std::string_view bytes);

// The error for a failed write_all: the operating system's error, or
// "failed to write whole buffer" when a write accepted no bytes.
Error write_error(int write_all_result);

// Output of a command on standard output (the status report, the enrollment
// line). What cannot be written fails the command with the system's error, so
// `status > /dev/full` is never a silent success. This is the agent's one
// rule for its own output, help and version included: a report that did not
// reach its reader fails with exit status 1 and the system's error. Log lines
// are the exception by necessity (a full pipe must not stop the agent, so the
// logger drops them), and the texts on standard error (usage, the error
// report) have nobody left to report their loss to; their exit status
// already says the command failed.
void write_stdout(std::string_view text);

// The whole content of a regular file of at most `max_bytes` bytes.
// Opened without blocking (a FIFO at the path cannot stall the caller) and
// checked with fstat before anything is read. Throws Error with the reason:
// the system's error text (a directory is "Is a directory (os error 21)"),
// "not a regular file", or "larger than N bytes".
std::string read_whole_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_TEXT_FILE_BYTES);

// Everything `fd` yields until its end, at most `max_bytes` bytes (a pipe or
// terminal as well as a file). Throws Error with the system's error text or
// "larger than N bytes".
std::string read_stream(int fd, std::size_t max_bytes);

// The same for files whose absence is normal (os-release, cgroup limits):
// nullopt for every failure.
std::optional<std::string> read_optional_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = MAX_TEXT_FILE_BYTES);

}  // namespace pelmora
