#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sampler_parsers.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace pelmora {
namespace {

std::string double_json(double value) {
  JsonWriter writer;
  writer.double_value(value);
  return writer.take();
}

// A JSON number that a reader takes for a floating-point one.
bool is_json_float(const std::string& text) {
  static const std::regex FLOAT(R"(-?(0|[1-9][0-9]*)(\.[0-9]+([eE][-+]?[0-9]+)?|[eE][-+]?[0-9]+))");
  return std::regex_match(text, FLOAT);
}

TEST(JsonWriter, DoublesInTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {25.0, "25.0"},
      {100.0, "100.0"},
      {-3.0, "-3.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.52, "0.52"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {static_cast<double>(100.0f / 3.0f), "33.33333206176758"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = double_json(c.value);
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_TRUE(is_json_float(text));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
                std::bit_cast<std::uint64_t>(c.value));
    }
  }
}

TEST(JsonWriter, RandomDoublesReadBackExactly) {
  std::mt19937_64 bits(20240611);
  int finite = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t pattern = bits();
    const double value = std::bit_cast<double>(pattern);
    const std::string text = double_json(value);
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    ++finite;
    SCOPED_TRACE(text);
    ASSERT_TRUE(is_json_float(text));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), pattern);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(nlohmann::json::parse(text).get<double>()), pattern);
  }
  EXPECT_GT(finite, 4000);
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/mnt/my disk", R"("/mnt/my disk")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/</script>", "\"\x7f/</script>\""},
      {"M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonWriter writer;
    writer.string_value(c.text);
    const std::string json = writer.take();
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.text);
  }
}

// Whatever bytes a string is given, the document is valid JSON: each maximal
// ill-formed subpart becomes one U+FFFD, the way mount points are shown.
TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"a byte that starts nothing", "/mnt/\xff", "\"/mnt/" + R + "\""},
      {"a lone continuation byte", "a\x80z", "\"a" + R + "z\""},
      {"a sequence cut off at the end", "a\xC3", "\"a" + R + "\""},
      {"a four-byte sequence cut off is one replacement", "\xF0\x9F\x98", "\"" + R + "\""},
      {"cut off before an escaped character", "\xF0\x9F\x98\"\n", "\"" + R + "\\\"\\n\""},
      {"an overlong slash", "\xC0\xAF", "\"" + R + R + "\""},
      {"an overlong three-byte form", "\xE0\x80\xAF", "\"" + R + R + R + "\""},
      {"a surrogate", "\xED\xA0\x80", "\"" + R + R + R + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},
      {"between well-formed letters", "M\xC3\xBC\xFFnchen \xE2\x82\xAC",
       "\"M\xC3\xBC" + R + "nchen \xE2\x82\xAC\""},
      {"a control character after a replacement", "\xFE\x01", "\"" + R + "\\u0001\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter writer;
    writer.begin_object();
    writer.string_member(c.text, c.text);
    writer.end_object();
    const std::string json = writer.take();
    EXPECT_EQ(json, "{" + c.json + ":" + c.json + "}");
    // A strict reader takes it, and reads the same text the sampler shows.
    const auto doc = nlohmann::json::parse(json);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.begin().key(), lossy_utf8(c.text));
    EXPECT_EQ(doc.begin().value().get<std::string>(), lossy_utf8(c.text));
  }
}

TEST(JsonWriter, SeparatorsInNestedDocuments) {
  // The shape of an enrollment body: string members around a nested object.
  JsonWriter enroll;
  enroll.begin_object();
  enroll.string_member("token", "plmr_abc");
  enroll.key("labels");
  enroll.begin_object();
  enroll.string_member("env", "prod");
  enroll.string_member("role", "db \"primary\"");
  enroll.end_object();
  enroll.string_member("hostname", "h1");
  enroll.key("empty");
  enroll.begin_object();
  enroll.end_object();
  enroll.end_object();
  EXPECT_EQ(
      enroll.take(),
      R"({"token":"plmr_abc","labels":{"env":"prod","role":"db \"primary\""},"hostname":"h1","empty":{}})");

  JsonWriter arrays;
  arrays.begin_array();
  arrays.begin_array();
  arrays.end_array();
  arrays.begin_array();
  arrays.u64_value(1);
  arrays.i64_value(-2);
  arrays.end_array();
  arrays.begin_object();
  arrays.key("k");
  arrays.null_value();
  arrays.key("b");
  arrays.bool_value(false);
  arrays.end_object();
  arrays.bool_value(true);
  arrays.double_value(2.0);
  arrays.string_value("s");
  arrays.end_array();
  EXPECT_EQ(arrays.view(), R"([[],[1,-2],{"k":null,"b":false},true,2.0,"s"])");
}

TEST(JsonWriter, TakeHandsOverAndStartsAfresh) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("a\nb");
  writer.u64_value(1);
  writer.end_object();
  const std::string first = writer.take();
  EXPECT_EQ(first, R"({"a\nb":1})");
  EXPECT_EQ(writer.view(), "");
  writer.u64_value(7);  // no comma left over from the first document
  EXPECT_EQ(writer.take(), "7");
}

}  // namespace
}  // namespace pelmora
