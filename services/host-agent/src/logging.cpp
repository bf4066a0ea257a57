#include "logging.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "file_io.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace {

constexpr int OFF = 5;

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return OFF;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Targets match on a prefix of whole path segments: "pelmora_agent" covers
// "pelmora_agent" and "pelmora_agent::x", not "pelmora_agentx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

struct Sink {
  LogFilter filter = LogFilter::default_filter();
  bool colour = true;
  std::mutex write_mutex;
};

std::atomic<Sink*> installed_sink{nullptr};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;  // "" and stray commas add no directive
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(piece);
      if (!level) return std::nullopt;
      filter.directives_.push_back({std::string(), *level});
    } else {
      const std::string_view target = piece.substr(0, eq);
      const auto level = parse_level(piece.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  return filter;
}

LogFilter LogFilter::default_filter() {
  LogFilter filter;
  filter.directives_.push_back({std::string(), static_cast<int>(Level::Info)});
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_matches(d.target, target)) continue;
    // A later directive of the same specificity overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->max_verbosity;
}

std::string format_log_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when);
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  std::string out;
  out.reserve(96 + message.size());
  auto it = std::back_inserter(out);
  if (colour) out += DIM;
  fmt::format_to(it, "{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, fraction);
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_name(level);
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += DIM;
  out += target;
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    if (colour) out += ITALIC;
    out += field.name;
    if (colour) out += RESET;
    if (colour) out += DIM;
    out += '=';
    if (colour) out += RESET;
    out += field.value;
  }
  out += '\n';
  return out;
}

void install_logging() {
  auto* sink = new Sink();  // lives for the whole process
  const char* no_colour = std::getenv("NO_COLOR");
  sink->colour = no_colour == nullptr || no_colour[0] == '\0';
  if (const char* directives = std::getenv(LOG_FILTER_ENV)) {
    if (valid_utf8(directives)) {
      if (auto parsed = LogFilter::parse(directives)) sink->filter = std::move(*parsed);
    }
  }
  Sink* expected = nullptr;
  if (!installed_sink.compare_exchange_strong(expected, sink)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
}

bool log_enabled(Level level, std::string_view target) {
  const Sink* sink = installed_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(level, target)) return;
  const std::string line =
      format_log_line(std::chrono::system_clock::now(), level, target, message, fields, sink->colour);
  std::lock_guard lock(sink->write_mutex);
  // A closed or full standard output must not stop the agent.
  static_cast<void>(write_all(STDOUT_FILENO, line));
}

}  // namespace pelmora
