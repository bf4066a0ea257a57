#include "logging.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "error.hpp"

namespace pelmora {
namespace {

using namespace std::chrono;

system_clock::time_point at(int64_t micros_since_epoch) {
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros_since_epoch)));
}

// 2025-03-01T10:15:30.123456Z
constexpr int64_t WHEN = 1740824130123456;

TEST(LogLine, PlainFormatToTheByte) {
  EXPECT_EQ(
      format_log_line(at(WHEN), Level::Info, LOG_TARGET, "pelmora-agent run",
                      {{"server", "https://s"}, {"agent", "a1"}, {"sample_s", "1"}, {"push_s", "0"}}, false),
      "2025-03-01T10:15:30.123456Z  INFO pelmora_agent: pelmora-agent run server=https://s agent=a1 "
      "sample_s=1 push_s=0\n");
  EXPECT_EQ(format_log_line(at(WHEN), Level::Warn, LOG_TARGET, "push fehlgeschlagen — wird gepuffert",
                            {{"error", "HTTP 500 Internal Server Error"}, {"pending", "3"}}, false),
            "2025-03-01T10:15:30.123456Z  WARN pelmora_agent: push fehlgeschlagen — wird gepuffert "
            "error=HTTP 500 Internal Server Error pending=3\n");
  struct Case {
    Level level;
    const char* text;
  };
  for (const Case& c :
       {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Error, "ERROR"}}) {
    EXPECT_EQ(format_log_line(at(0), c.level, "curl", "m", {}, false),
              std::string("1970-01-01T00:00:00.000000Z ") + c.text + " curl: m\n");
  }
}

TEST(LogLine, ColouredFormat) {
  EXPECT_EQ(
      format_log_line(at(WHEN), Level::Warn, LOG_TARGET, "msg", {{"error", "x"}, {"pending", "1"}}, true),
      "\x1b[2m2025-03-01T10:15:30.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mpelmora_agent:\x1b[0m msg "
      "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mx \x1b[3mpending\x1b[0m\x1b[2m=\x1b[0m1\n");
  struct Case {
    Level level;
    const char* colour;
  };
  for (const Case& c : {Case{Level::Trace, "\x1b[35mTRACE"}, Case{Level::Debug, "\x1b[34mDEBUG"},
                        Case{Level::Info, "\x1b[32m INFO"}, Case{Level::Error, "\x1b[31mERROR"}}) {
    EXPECT_NE(format_log_line(at(WHEN), c.level, "t", "m", {}, true).find(std::string(c.colour) + "\x1b[0m "),
              std::string::npos);
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"info", Level::Info, "pelmora_agent", true},
      {"info", Level::Debug, "pelmora_agent", false},
      {"debug", Level::Debug, "curl", true},
      {"warn", Level::Info, "pelmora_agent", false},
      {"warn", Level::Warn, "pelmora_agent", true},
      {"error", Level::Warn, "pelmora_agent", false},
      {"off", Level::Error, "pelmora_agent", false},
      {"trace", Level::Trace, "x", true},
      {"WARN", Level::Warn, "x", true},
      {"", Level::Error, "pelmora_agent", false},
      {"curl=debug", Level::Debug, "curl", true},
      {"curl=debug", Level::Error, "pelmora_agent", false},
      {"info,curl=debug", Level::Debug, "curl", true},
      {"info,curl=debug", Level::Debug, "pelmora_agent", false},
      {"debug,pelmora_agent=off", Level::Error, "pelmora_agent", false},
      {"debug,pelmora_agent=off", Level::Debug, "curl", true},
      {"pelmora=info", Level::Info, "pelmora_agent", false},
      {"pelmora_agent=info", Level::Info, "pelmora_agent::sub", true},
  };
  for (const auto& c : cases) {
    const auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  for (const char* invalid : {"verbose", "info,nonsense", "=info", "a=b", "a b=info", "info=", "=="}) {
    EXPECT_FALSE(LogFilter::parse(invalid).has_value()) << invalid;
  }
  const auto fallback = LogFilter::default_filter();
  EXPECT_TRUE(fallback.enabled(Level::Info, "pelmora_agent"));
  EXPECT_TRUE(fallback.enabled(Level::Warn, "curl"));
  EXPECT_FALSE(fallback.enabled(Level::Debug, "pelmora_agent"));
}

TEST(ErrorReport, Formats) {
  EXPECT_EQ(format_error_report(Error("boom")), "Error: boom\n");
  EXPECT_EQ(format_error_report(Error("top\nsecond line", {"cause one\ncontinued"})),
            "Error: top\nsecond line\n\nCaused by:\n    cause one\n    continued\n");
  EXPECT_EQ(format_error_report(Error("error sending request for url (http://h/)", {"a", "b\nc", "d"})),
            "Error: error sending request for url (http://h/)\n\nCaused by:\n"
            "    0: a\n    1: b\n       c\n    2: d\n");
  const Error inner("inner", {"deepest"});
  const Error outer = Error::wrap("outer", inner);
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"inner", "deepest"}));
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmora
