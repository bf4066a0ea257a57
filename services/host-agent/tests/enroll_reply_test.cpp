#include "enroll_reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pelmora {
namespace {

// What the reply reader takes from the JSON library, checked against the
// library itself, so that a new version that behaves otherwise fails here
// and not in a reply.

// Writes every SAX event as one word, numbers with their value.
class EventLog final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> events;
  std::string error;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return add("integer " + std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add("unsigned " + std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return add("float " + text); }
  bool string(string_t& value) override { return add("string " + value); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& name) override { return add("key " + name); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

EventLog events_of(std::string_view text) {
  EventLog log;
  nlohmann::json::sax_parse(text.begin(), text.end(), &log, nlohmann::json::input_format_t::json);
  return log;
}

// The reader sorts numbers by the event they arrive as: only a literal
// without a minus sign that fits 64 bits is unsigned.
TEST(JsonLibrary, NumberEventsByTheirLiteral) {
  struct Case {
    std::string text;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"0", "unsigned 0"},  {"18446744073709551615", "unsigned 18446744073709551615"}, {"-0", "integer 0"},
      {"-1", "integer -1"}, {"18446744073709551616", "float 18446744073709551616"},    {"1.5", "float 1.5"},
      {"1e2", "float 1e2"},
  };
  for (const Case& c : cases) {
    const EventLog log = events_of(c.text);
    EXPECT_EQ(log.events, std::vector<std::string>{c.event}) << c.text;
    EXPECT_EQ(log.error, "") << c.text;
  }
}

// Repeated members reach the reader as they stand; it refuses them itself.
TEST(JsonLibrary, RepeatedKeysAreAllReported) {
  EXPECT_EQ(events_of(R"({"a":1,"a":[true]})").events,
            (std::vector<std::string>{"{", "key a", "unsigned 1", "key a", "[", "true", "]", "}"}));
}

// The library skips a byte-order mark; the reader refuses one before the
// library sees it.
TEST(JsonLibrary, AByteOrderMarkIsSkipped) {
  EXPECT_EQ(events_of("\xEF\xBB\xBF{}").events, (std::vector<std::string>{"{", "}"}));
  EXPECT_THROW(parse_enroll_response("\xEF\xBB\xBF{}"), Error);
}

// Syntax errors are the library's text behind an identifier in brackets,
// which the reader removes.
TEST(JsonLibrary, SyntaxErrorsCarryAnIdentifierPrefix) {
  const EventLog log = events_of("{\"a\" 1}");
  EXPECT_EQ(log.error.rfind("[json.exception.parse_error.101] parse error at line 1, column 6: ", 0), 0u)
      << log.error;
  try {
    parse_enroll_response("{\"a\" 1}");
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    ASSERT_EQ(error.causes().size(), 1u);
    EXPECT_EQ(error.causes()[0], log.error.substr(log.error.find("] ") + 2));
  }
}

}  // namespace
}  // namespace pelmora
