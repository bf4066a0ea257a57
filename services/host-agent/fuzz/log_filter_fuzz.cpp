// The log filter's directive parser on any text, and the rules its decisions
// keep whatever the directives:
//  - a list is valid exactly when each of its comma-separated pieces is;
//  - empty pieces and a repetition of the whole list change no decision;
//  - a level that passes lets every higher level pass;
//  - a directive for a target, added last, decides that target alone.
//
// Input: "directives" or "directives\ntarget".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace {

using pelmora::Level;
using pelmora::LogFilter;

// These are in ascending order. The monotonicity loop depends on that order, and the check on a
// directive added last compares each level's integer value with an index into names, taking trace
// through error as 0 to 4.
constexpr Level LEVELS[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

[[noreturn]] void fail(std::string_view directives, const std::string& what) {
  std::fprintf(stderr, "directives \"%s\"\n%s\n", std::string(directives).c_str(), what.c_str());
  std::abort();
}

// Splits on every comma and keeps empty pieces, so "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Two filters agree only if they give the same decision for every listed target at every level.
void expect_same(std::string_view directives, const LogFilter& a, const LogFilter& b,
                 const std::vector<std::string>& targets, const char* what) {
  for (const auto& target : targets) {
    for (const Level level : LEVELS) {
      if (a.enabled(level, target) != b.enabled(level, target))
        fail(directives, std::string(what) + " changes the decision for " + target);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a newline the whole input is the directive list and there is no extra target.
  const std::size_t newline = input.find('\n');
  const std::string_view directives = input.substr(0, newline);
  const std::string extra_target(newline == std::string_view::npos ? "" : input.substr(newline + 1));

  const std::optional<LogFilter> filter = LogFilter::parse(directives);
  bool all_valid = true;
  // Besides the fixed targets, each piece of the form target=... adds its target and a child of
  // it, "<target>::y", to probe how targets nested below a named one are decided.
  std::vector<std::string> targets = {std::string(pelmora::LOG_TARGET), "pelmora_agent::x", "curl", ""};
  for (const std::string_view piece : pieces(directives)) {
    all_valid = all_valid && LogFilter::parse(piece).has_value();
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      targets.emplace_back(piece.substr(0, eq));
      targets.push_back(std::string(piece.substr(0, eq)) + "::y");
    }
  }
  if (filter.has_value() != all_valid) fail(directives, "valid as a whole but not piece by piece, or back");
  if (!filter) return 0;
  if (!extra_target.empty()) targets.push_back(extra_target);

  // Levels run from lowest to highest, so a level that is held back after a lower one passed
  // breaks monotonicity.
  for (const auto& target : targets) {
    bool passed = false;
    for (const Level level : LEVELS) {
      const bool enabled = filter->enabled(level, target);
      if (passed && !enabled) fail(directives, "a higher level is held back for " + target);
      passed = enabled;
    }
  }

  const std::string text(directives);
  // Adds a leading empty piece and two trailing ones, for example "info" becomes ",info,,".
  const auto padded = LogFilter::parse("," + text + ",,");
  if (!padded) fail(directives, "empty pieces make it invalid");
  expect_same(directives, *filter, *padded, targets, "empty pieces");
  const auto twice = LogFilter::parse(text + "," + text);
  if (!twice) fail(directives, "the list twice is invalid");
  expect_same(directives, *filter, *twice, targets, "repeating the list");

  // The extra target, when it is one, set to each level last.
  if (!extra_target.empty() && extra_target.find_first_of(",=") == std::string::npos &&
      LogFilter::parse(extra_target + "=info")) {
    // The index into this array is the threshold. Index 5, "off", must leave every level disabled.
    const char* names[] = {"trace", "debug", "info", "warn", "error", "off"};
    for (int threshold = 0; threshold < 6; ++threshold) {
      std::string added = extra_target;
      added += '=';
      added += names[threshold];
      std::string filter = text;
      filter += ',';
      filter += added;
      const auto last = LogFilter::parse(filter);
      if (!last) fail(directives, "adding a valid directive makes it invalid");
      for (const Level level : LEVELS) {
        // For example, with threshold 2 ("info"), trace and debug must be disabled, and info, warn
        // and error enabled for the extra target.
        const bool expected = static_cast<int>(level) >= threshold;
        if (last->enabled(level, extra_target) != expected) {
          added += " added last does not decide ";
          added += extra_target;
          fail(directives, added);
        }
      }
    }
  }
  return 0;
}
