/*
 * Turns log events into formatted lines and writes them to standard output through a writer
 * thread, and also provides the text helpers that logging relies on: control-character escaping,
 * password masking in URLs and journal priority prefixes. install_logging reads the filter, colour
 * and journal settings once and publishes a Sink through an atomic pointer. log_event, log_enabled
 * and flush_logging read that pointer and do nothing while it is null. LineWriter::write queues
 * each line under a mutex into a byte-bounded deque. State::run pops lines and writes them outside
 * the lock, and inserts a single count line for whatever was dropped in the meantime.
 */
#include "logging.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>

#include "file_io.hpp"
#include "url.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace {

// Only ASCII letters are lowercased, so "INFO" and "Info" both match. Anything else, including
// surrounding spaces, returns nullopt, and that makes LogFilter::parse reject the whole text.
std::optional<MinLevel> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return MinLevel::Trace;
  if (lower == "debug") return MinLevel::Debug;
  if (lower == "info") return MinLevel::Info;
  if (lower == "warn") return MinLevel::Warn;
  if (lower == "error") return MinLevel::Error;
  if (lower == "off") return MinLevel::Off;
  return std::nullopt;
}

// An empty target is refused, so "=info" fails parsing instead of acting as a directive for every
// target.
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
  // When the target is shorter than the directive, substr returns the whole target, which cannot
  // equal the directive. For example, directive "pelmora_agent" with target "pelmora_agent::net"
  // passes the prefix check and is followed by "::", so it matches.
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Padded to five characters so the target column lines up across levels.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators.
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

// SGR terminal sequences that wrap the timestamp, target, field names and "=" when colour is on.
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

constexpr std::string_view DROPPED_MESSAGE = "Log-Zeilen verworfen — Ausgabe blockiert";

// One per process, created by install_logging and never freed. Its settings are fixed at install
// time.
struct Sink {
  LogFilter filter = LogFilter::default_filter();
  bool colour = true;
  bool journal = false;  // standard output is the journal: priority prefixes
  std::unique_ptr<LineWriter> writer;
};

// Null until install_logging. Events logged before then are discarded.
std::atomic<Sink*> installed_sink{nullptr};

// The time in UTC as 2025-03-01T10:15:30.123456Z, computed from the civil
// calendar rather than through the C library's time conversion, so neither
// TZ nor /etc/localtime can move it. Times before 1970 round down.
void append_utc_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than a cast, so one microsecond before the epoch yields day 1969-12-31 and time
  // 23:59:59.999999 instead of a negative time of day.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  // Using <= visits the piece after a trailing comma. For example, "warn,net=debug" gives the
  // directives {"", Warn} and {"net", Debug}. An empty text yields one empty piece, which is
  // skipped, leaving a filter with no directives.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;  // "" and stray commas add no directive
    // The split is at the first "=", so in "a=b=c" the level text is "b=c", which fails to parse.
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
  filter.directives_.push_back({std::string(), MinLevel::Info});
  return filter;
}

// Example: with "info,pelmora_agent=debug,pelmora_agent::net=off" and target "pelmora_agent::net",
// all three directives match. The longest one wins with Off, so the event is not enabled. An empty
// directive target has size 0 and loses to any named match.
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_matches(d.target, target)) continue;
    // A later directive of the same specificity overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && passes(level, best->min_level);
}

std::string escape_control(std::string_view text) {
  // Ill-formed input is replaced first, so the loop only sees well-formed UTF-8. That means a 0xC2
  // byte is always a lead byte followed by a continuation byte.
  const std::string whole = valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto byte = static_cast<unsigned char>(whole[i]);
    if (byte < 0x20 || byte == 0x7F) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
      }
    } else if (byte == 0xC2 && i + 1 < whole.size() && static_cast<unsigned char>(whole[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them), encoded as C2 80 to C2 9F.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(whole[i + 1]));
      ++i;
    } else {
      out += whole[i];
    }
  }
  return out;
}

namespace {

// Where the password lies in the text of a URL that has one, split as the
// URL parser splits it: the authority follows the scheme's ":" and its
// slashes (any mix of "/" and "\\" for a special scheme, "//" otherwise) and
// ends before the first "/", "?" or "#" ("\\" too when special); its last "@"
// ends the userinfo, whose first ":" starts the password. Tabs and line
// breaks, which the parser drops, stay where they are. Returns the offsets of
// the password's first byte and of the "@" after it.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text, bool special) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t start = colon + 1;
  const auto drops = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (special) {
    while (start < text.size() && (text[start] == '/' || text[start] == '\\' || drops(text[start]))) ++start;
  } else {
    // Requires exactly two "/" characters, with only dropped characters allowed between them. Any
    // other character means no authority and so no password.
    for (int slashes = 0; slashes < 2; ++start) {
      if (start >= text.size()) return std::nullopt;
      if (text[start] == '/') {
        ++slashes;
      } else if (!drops(text[start])) {
        return std::nullopt;
      }
    }
  }
  const std::size_t end = text.find_first_of(special ? "/?#\\" : "/?#", start);
  const std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  // rfind keeps an "@" inside the password as part of it. The find(':') below takes the first
  // colon, so later colons also stay in the password.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t separator = authority.substr(0, at).find(':');
  if (separator == std::string_view::npos) return std::nullopt;
  return std::pair{start + separator + 1, start + at};
}

}  // namespace

std::string display_url(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || parsed->password.empty()) return std::string(url);
  // The text as it is, only the password replaced; should the text not
  // split where the parser split it, the parser's own masked form is shown.
  if (const auto span = password_span(url, parsed->is_special())) {
    // Accepted only if reparsing the masked text gives "***" as the password and the same redacted
    // href as the parser. This catches any case where password_span split the text differently
    // from the parser.
    std::string shown = fmt::format("{}***{}", url.substr(0, span->first), url.substr(span->second));
    const auto reparsed = parse_url(shown);
    if (reparsed && reparsed->password == "***" && reparsed->href() == parsed->href_redacted()) return shown;
  }
  return parsed->href_redacted();
}

// Shared between the LineWriter and its thread through shared_ptr. fd, max_bytes and dropped_line
// are set before the thread starts; every other field is guarded by mutex.
struct LineWriter::State {
  struct Entry {
    std::string text;
    std::size_t reports = 0;  // for the dropped line: how many lines it reports
  };

  int fd;
  std::size_t max_bytes;
  std::function<std::string(std::size_t)> dropped_line;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Entry> queue;
  // Total size of the entries in queue. It excludes the entry currently being written, which has
  // already been subtracted.
  std::size_t queued_bytes = 0;
  std::size_t dropped = 0;
  bool writing = false;
  bool stopping = false;

  // With the lock held: the dropped line goes where the gap is.
  void report_dropped() {
    // Called by write before it queues a new line, and by run after a successful write that
    // empties the queue. Either way, the notice comes before any later line.
    if (dropped == 0) return;
    Entry entry{dropped_line(dropped), dropped};
    queued_bytes += entry.text.size();
    queue.push_back(std::move(entry));
    dropped = 0;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // Reached only when stopping. Lines still queued are written before the thread returns.
      if (queue.empty()) return;
      Entry entry = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= entry.text.size();
      writing = true;
      // The write happens without the lock, so write, flush and dropped are never held up by a
      // blocked descriptor.
      lock.unlock();
      const bool written = write_all(fd, entry.text) == 0;
      lock.lock();
      writing = false;
      if (!written) {
        // A failed count line returns its whole count rather than 1. For example, if a notice
        // reporting 5 lines fails, dropped grows by 5.
        dropped += entry.reports == 0 ? 1 : entry.reports;
      } else if (queue.empty()) {
        // Output flows again: say what was lost while it did not.
        report_dropped();
      }
      // Wakes flush waiters once nothing is queued or in flight.
      if (queue.empty() && !writing) idle.notify_all();
    }
  }
};

LineWriter::LineWriter(int fd, std::size_t max_bytes, std::function<std::string(std::size_t)> dropped_line)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->max_bytes = max_bytes;
  state_->dropped_line = std::move(dropped_line);
  // The lambda holds its own shared_ptr, so State lives as long as the thread.
  thread_ = std::thread([state = state_] { state->run(); });
}

LineWriter::~LineWriter() {
  {
    const std::lock_guard lock(state_->mutex);
    // Set under the lock so run cannot miss it between checking its predicate and starting to
    // wait.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // Waits for any write in progress and for every line still queued.
  thread_.join();
}

bool LineWriter::write(std::string line) {
  {
    const std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // A line is always accepted into an empty queue, even if it is larger than max_bytes. Example:
    // with 64 KiB allowed and 60 KiB queued, a 5 KiB line would make 65 KiB, so it is dropped.
    if (s.queued_bytes != 0 && s.queued_bytes + line.size() > s.max_bytes) {
      ++s.dropped;
      return false;
    }
    // The notice is queued without checking max_bytes, so it can push queued_bytes past the limit.
    s.report_dropped();
    s.queued_bytes += line.size();
    s.queue.push_back(State::Entry{std::move(line), 0});
  }
  state_->wake.notify_one();
  return true;
}

bool LineWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // On timeout, wait_for returns the predicate's value at that moment.
  return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->writing; });
}

std::size_t LineWriter::dropped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool is_journal_stream(int fd, const EnvironmentLookup& environment) {
  const auto journal_stream = environment("JOURNAL_STREAM");
  return is_journal_stream(fd, journal_stream ? journal_stream->c_str() : nullptr);
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // Only a bare "device:inode" returns 2. Trailing text fills rest and returns 3. For example,
  // "8:12345" is accepted and "8:12345x" is refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string_view journal_prefix(Level level) {
  switch (level) {
    case Level::Error: return "<3>";
    case Level::Warn: return "<4>";
    case Level::Info: return "<6>";
    case Level::Debug:
    case Level::Trace: return "<7>";
  }
  return "";
}

std::string prefix_lines(std::string_view text, std::string_view prefix) {
  std::string out;
  // The reserve guesses about four lines; longer texts simply grow the string.
  out.reserve(text.size() + prefix.size() * 4);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each piece keeps its newline. A last line without one is still prefixed, and an empty text
    // gives an empty result.
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(0, take);
    text.remove_prefix(take);
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields, bool colour) {
  std::string out;
  out.reserve(96 + message.size());
  if (colour) out += DIM;
  append_utc_timestamp(out, when);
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
    out += escape_control(field.value);
  }
  out += '\n';
  return out;
}

void install_logging(const EnvironmentLookup& environment) {
  auto* sink = new Sink();  // lives for the whole process
  const auto no_colour = environment("NO_COLOR");
  // Colour is turned off only when NO_COLOR is set to a non-empty value; an empty value counts as
  // unset.
  sink->colour = !no_colour || no_colour->empty();
  if (const auto directives = environment(LOG_FILTER_ENV)) {
    // Ill-formed UTF-8 or an invalid directive leaves the default INFO filter in place without any
    // report.
    if (valid_utf8(*directives)) {
      if (auto parsed = LogFilter::parse(*directives)) sink->filter = std::move(*parsed);
    }
  }
  sink->journal = is_journal_stream(STDOUT_FILENO, environment);
  const bool colour = sink->colour;
  // A view of a string literal, so it stays valid inside the lambda for the rest of the process.
  const std::string_view prefix = sink->journal ? journal_prefix(Level::Warn) : "";
  sink->writer =
      std::make_unique<LineWriter>(STDOUT_FILENO, LOG_QUEUE_BYTES, [colour, prefix](std::size_t dropped) {
        return std::string(prefix) + format_log_line(std::chrono::system_clock::now(), Level::Warn,
                                                     LOG_TARGET, DROPPED_MESSAGE,
                                                     {{"dropped", std::to_string(dropped)}}, colour);
      });
  Sink* expected = nullptr;
  // The first successful exchange publishes the sink. Any later call finds the pointer non-null
  // and aborts.
  if (!installed_sink.compare_exchange_strong(expected, sink)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
}

bool flush_logging(std::chrono::milliseconds limit) {
  // The acquire load pairs with the exchange in install_logging, so a non-null sink is seen fully
  // built.
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  return sink == nullptr || sink->writer->flush(limit);
}

bool log_enabled(Level level, std::string_view target) {
  const Sink* sink = installed_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(level, target)) return;
  // A closed or full standard output must not stop the agent: the writer
  // drops what it cannot take.
  std::string line =
      format_log_line(std::chrono::system_clock::now(), level, target, message, fields, sink->colour);
  // Inserted after formatting, so the priority prefix comes before any colour sequence at the
  // start of the line.
  if (sink->journal) line.insert(0, journal_prefix(level));
  sink->writer->write(std::move(line));
}

}  // namespace pelmora
