#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// Target of the agent's own log events.
inline constexpr std::string_view LOG_TARGET = "pelmora_agent";
// Environment variable holding the filter directives.
inline constexpr const char* LOG_FILTER_ENV = "PELMORA_LOG";

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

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
    int max_verbosity;   // events with level >= this pass; 5 means off
  };
  std::vector<Directive> directives_;
};

// One formatted line with its trailing newline, exactly as the sink writes it.
std::string format_log_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour);

// Installs the process-wide sink on standard output with the filter and colour
// taken from the environment. A second call aborts the process with
// "Unable to install global subscriber".
void install_logging();

// True when an event of this level and target would be written; cheap, so
// callers can skip building fields.
bool log_enabled(Level level, std::string_view target = LOG_TARGET);

// Writes one event as one whole line (thread-safe) when the filter lets it pass.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace pelmora
