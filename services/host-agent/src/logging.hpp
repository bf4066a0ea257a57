#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "environment.hpp"

namespace pelmora {

// Target of the agent's own log events.
inline constexpr std::string_view LOG_TARGET = "pelmora_agent";
// Environment variable holding the filter directives.
inline constexpr const char* LOG_FILTER_ENV = "PELMORA_LOG";

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level a filter directive lets through, or none at all.
enum class MinLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

constexpr bool passes(Level level, MinLevel min_level) {
  return min_level != MinLevel::Off && static_cast<int>(level) >= static_cast<int>(min_level);
}

// One name=value pair of an event, written in the order given.
struct LogField {
  std::string_view name;
  std::string value;
};

// Which events pass: a comma-separated list of directives, each a bare level
// ("info") or "target=level"; "off" silences. The most specific matching
// target wins; with no match at all nothing passes.
class LogFilter {
 public:
  // nullopt when any directive is invalid; "" gives a filter that passes nothing.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter used when the variable is unset or invalid: INFO and above.
  static LogFilter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    MinLevel min_level;
  };
  std::vector<Directive> directives_;
};

// Text from outside (a server's reply, a stored file) made safe for a log
// line or a terminal: control characters (C0, DEL, C1) written as escapes
// ("\n", "\t", "\r", otherwise "\u{1b}"), ill-formed UTF-8 replaced by U+FFFD,
// everything else (every letter of every script) unchanged.
std::string escape_control(std::string_view text);

// A URL as it may be shown: the text as given (as stored, not normalised),
// with a password in it replaced by "***". Text that is not a URL is shown
// unchanged.
std::string display_url(std::string_view url);

// One formatted line with its trailing newline, exactly as the sink writes
// it; field values pass through `escape_control`.
std::string format_log_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour);

// Whether descriptor `fd` is the journal's stream: systemd names it in
// JOURNAL_STREAM as "device:inode" (`journal_stream` is that value, null
// when unset), and only a descriptor with that device and inode counts, so a
// redirection to a file or pipe within the service changes nothing.
bool is_journal_stream(int fd, const char* journal_stream);
// The same with JOURNAL_STREAM from `environment`.
bool is_journal_stream(int fd, const EnvironmentLookup& environment);

// The syslog priority prefix the journal reads at the start of a line:
// "<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG and TRACE.
std::string_view journal_prefix(Level level);

// `text` with `prefix` before each of its lines.
std::string prefix_lines(std::string_view text, std::string_view prefix);

// Installs the process-wide sink on standard output with the filter and colour
// taken from the environment; when standard output is the journal, each line
// begins with its priority prefix. A second call aborts the process with
// "Unable to install global subscriber".
//
// Lines are handed to a writer thread through a bounded queue, so a standard
// output that nobody reads (a full pipe) never holds up the caller: a line
// that finds the queue full is dropped and counted, and once output flows
// again one WARN line says how many were dropped.
void install_logging(const EnvironmentLookup& environment);

// Most bytes of lines waiting for the writer; beyond it lines are dropped.
inline constexpr std::size_t LOG_QUEUE_BYTES = std::size_t{64} * 1024;

// The sink's output side: whole lines to one descriptor, written by a thread
// of its own so that `write` never blocks. A line that finds `max_bytes`
// already waiting is dropped and counted; the line `dropped_line(n)` is
// written in its place as soon as output flows again (after a write has
// completed and before any line accepted later).
class LineWriter {
 public:
  LineWriter(int fd, std::size_t max_bytes, std::function<std::string(std::size_t dropped)> dropped_line);
  // Joins the thread, which must be able to finish its write.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Never blocks on the descriptor; false when the line was dropped.
  bool write(std::string line);
  // True once every accepted line has been written (or has failed).
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped and not yet reported.
  std::size_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// How long output that must follow the log lines waits for those still
// queued, so a standard output that nobody reads cannot hold the process.
inline constexpr std::chrono::seconds LOG_FLUSH_LIMIT{2};

// Waits until every accepted line has been written, or `limit` has passed;
// false when lines were still waiting. Called before anything else is
// written to standard output or standard error (a command's output, the
// error report, the end of the process), so that whoever reads both as one
// stream (a terminal, the journal) sees them in the order they happened.
bool flush_logging(std::chrono::milliseconds limit = LOG_FLUSH_LIMIT);

// True when an event of this level and target would be written; cheap, so
// callers can skip building fields.
bool log_enabled(Level level, std::string_view target = LOG_TARGET);

// Writes one event as one whole line (thread-safe) when the filter lets it pass.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace pelmora
