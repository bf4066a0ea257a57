#include "enroll_reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pelmora {

namespace {

// Reads an EnrollResponse from SAX events. The structure is fixed and
// shallow, so one table of the known members replaces a document tree:
// nothing of an unknown member is kept, whatever its shape.
//
// The lexer reads one byte past a number before it reports it, so its own
// count of consumed bytes does not say where a token ends. The reader keeps
// its own cursor instead: each event moves it past exactly the token the
// lexer has just accepted, which is where the reader's errors are placed.
class EnrollResponseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EnrollResponseReader(std::string_view input) : input_(input) {}
  EnrollResponseReader(const EnrollResponseReader&) = delete;
  EnrollResponseReader& operator=(const EnrollResponseReader&) = delete;

  // Reads the whole input: one value, only whitespace after it. False with
  // the explanation set when the input is not a valid reply.
  bool read() {
    // The lexer would skip a byte-order mark; JSON text on the wire has none.
    if (input_.starts_with("\xEF\xBB\xBF")) {
      cursor_ = 3;
      return fail("unexpected byte-order mark");
    }
    return nlohmann::json::sax_parse(input_.begin(), input_.end(), this,
                                     nlohmann::json::input_format_t::json);
  }

  EnrollResponse take() { return std::move(response_); }
  const std::string& explanation() const { return explanation_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value)); }
  // Only a literal with a minus sign arrives here, "-0" included.
  bool number_integer(number_integer_t) override { return number(std::nullopt); }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(number_float_t, const string_t&) override { return number(std::nullopt); }
  bool string(string_t& value) override {
    advance();
    if (skipping()) return skip_scalar();
    if (expect_ != Type::String) return mismatch(fmt::format("string {}", nlohmann::json(value).dump()));
    *members_[member_].text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("byte array"); }

  bool start_object(std::size_t) override {
    advance();
    if (skipping()) return skip_open();
    if (expect_ != Type::Response && expect_ != Type::ModuleMap && expect_ != Type::Module)
      return mismatch("map");
    if (expect_ == Type::Module) {
      module_ = ModuleConfig{};
      for (Member& member : members_) {
        if (member.where == Type::Module) member.seen = false;
      }
    }
    open_.push_back(expect_);
    return true;
  }

  bool key(string_t& name) override {
    advance();
    if (skip_depth_ > 0) return true;
    const Type object = open_.back();
    if (object == Type::ModuleMap) {
      module_name_ = std::move(name);
      expect_ = Type::Module;
      return true;
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      Member& member = members_[i];
      if (member.where != object || member.name != name) continue;
      if (member.seen) return fail(fmt::format("duplicate field `{}`", name));
      member.seen = true;
      expect_ = member.type;
      member_ = i;
      return true;
    }
    skip_next_ = true;
    return true;
  }

  bool end_object() override {
    advance();
    if (skip_depth_ > 0) return skip_close();
    const Type object = open_.back();
    for (const Member& member : members_) {
      if (member.where == object && !member.seen) return fail(fmt::format("missing field `{}`", member.name));
    }
    // A module name given twice: the later object replaces the earlier.
    if (object == Type::Module)
      response_.modules.insert_or_assign(std::move(module_name_), std::move(module_));
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    advance();
    if (skipping()) return skip_open();
    return mismatch("sequence");
  }
  // Arrays are only ever met while skipping.
  bool end_array() override {
    advance();
    return skip_close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // The library prefixes its text with an identifier ("[json.exception.parse_error.101] ").
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
      if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    explanation_ = std::string(text);
    return false;
  }

 private:
  // An error of the reader's own, placed at the end of the current token.
  bool fail(std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < cursor_; ++i) {
      if (input_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    explanation_ = fmt::format("{} at line {} column {}", message, line, cursor_ - line_start);
    return false;
  }

  // What a value must be: the two records, the map of modules, and the two
  // scalar types the records hold.
  enum class Type { Response, ModuleMap, Module, String, U64 };

  static std::string_view describe(Type type) {
    switch (type) {
      case Type::Response: return "struct EnrollResponse";
      case Type::ModuleMap: return "a map";
      case Type::Module: return "struct ModuleConfig";
      case Type::String: return "a string";
      case Type::U64: return "u64";
    }
    return "a value";
  }

  // One known member: the record it belongs to, its name, whether this
  // record has had it yet, the type its value must have, and where the value
  // goes (`text` for strings, `number` for u64).
  struct Member {
    Type where;
    std::string_view name;
    bool seen;
    Type type;
    std::string* text;
    std::uint64_t* number;
  };

  // Moves the cursor past the separators and the one token the lexer has just
  // accepted, and returns that token.
  std::string_view advance() {
    const std::size_t size = input_.size();
    auto at = [&](std::size_t i) { return i < size ? input_[i] : '\0'; };
    auto is_digit = [&](std::size_t i) { return at(i) >= '0' && at(i) <= '9'; };
    auto is_separator = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
    };
    while (cursor_ < size && is_separator(input_[cursor_])) ++cursor_;
    const std::size_t start = cursor_;
    const char first = at(cursor_);
    if (first == '"') {
      // To the first quote after an even number of backslashes.
      std::size_t quote = cursor_;
      while ((quote = input_.find('"', quote + 1)) != std::string_view::npos) {
        std::size_t backslashes = 0;
        while (input_[quote - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      cursor_ = quote == std::string_view::npos ? size : quote + 1;
    } else if (first == 't' || first == 'n') {
      cursor_ += 4;
    } else if (first == 'f') {
      cursor_ += 5;
    } else if (first == '-' || is_digit(cursor_)) {
      // The number grammar exactly: a token ends where the grammar does,
      // even when the next byte could continue it ("01" is two tokens).
      if (at(cursor_) == '-') ++cursor_;
      if (at(cursor_) == '0') {
        ++cursor_;
      } else {
        while (is_digit(cursor_)) ++cursor_;
      }
      if (at(cursor_) == '.' && is_digit(cursor_ + 1)) {
        ++cursor_;
        while (is_digit(cursor_)) ++cursor_;
      }
      if (at(cursor_) == 'e' || at(cursor_) == 'E') {
        std::size_t exponent = cursor_ + 1;
        if (at(exponent) == '+' || at(exponent) == '-') ++exponent;
        if (is_digit(exponent)) {
          cursor_ = exponent;
          while (is_digit(cursor_)) ++cursor_;
        }
      }
    } else {
      ++cursor_;  // { } [ ]
    }
    cursor_ = std::min(cursor_, size);
    return input_.substr(start, cursor_ - start);
  }

  bool skipping() const { return skip_depth_ > 0 || skip_next_; }
  bool skip_scalar() {
    if (skip_depth_ == 0) skip_next_ = false;
    return true;
  }
  bool skip_open() {
    skip_next_ = false;
    ++skip_depth_;
    return true;
  }
  bool skip_close() {
    // The guard keeps the count from wrapping should a close ever arrive
    // outside a skipped value.
    if (skip_depth_ > 0) --skip_depth_;
    return true;
  }

  bool scalar(const std::string& description) {
    advance();
    if (skipping()) return skip_scalar();
    return mismatch(description);
  }

  // `value` is the number when it is a non-negative integer that fits 64 bits.
  bool number(std::optional<std::uint64_t> value) {
    const std::string_view text = advance();
    if (skipping()) return skip_scalar();
    const bool integer = text.find_first_of(".eE") == std::string_view::npos;
    if (expect_ == Type::U64 && value) {
      *members_[member_].number = *value;
      return true;
    }
    const std::string found = fmt::format("{} `{}`", integer ? "integer" : "floating point", text);
    // Negative (minus zero too) or beyond 64 bits: an integer, but not a u64.
    if (expect_ == Type::U64 && integer) return fail(fmt::format("invalid value: {}, expected u64", found));
    return mismatch(found);
  }

  bool mismatch(const std::string& found) {
    return fail(fmt::format("invalid type: {}, expected {}", found, describe(expect_)));
  }

  std::string_view input_;
  std::size_t cursor_ = 0;
  std::string explanation_;

  EnrollResponse response_;
  std::string module_name_;
  ModuleConfig module_;
  std::array<Member, 6> members_ = {{
      {Type::Response, "agent_id", false, Type::String, &response_.agent_id, nullptr},
      {Type::Response, "agent_token", false, Type::String, &response_.agent_token, nullptr},
      {Type::Response, "modules", false, Type::ModuleMap, nullptr, nullptr},
      {Type::Module, "ingest_url", false, Type::String, &module_.ingest_url, nullptr},
      {Type::Module, "sample_interval_s", false, Type::U64, nullptr, &module_.sample_interval_s},
      {Type::Module, "push_interval_s", false, Type::U64, nullptr, &module_.push_interval_s},
  }};

  // The records open around the cursor, outermost first.
  std::vector<Type> open_;
  // What the next value must be, and the member it fills.
  Type expect_ = Type::Response;
  std::size_t member_ = 0;
  // The next value belongs to an unknown member; `skip_depth_` counts the
  // containers open inside it.
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
};

}  // namespace

EnrollResponse parse_enroll_response(std::string_view body) {
  EnrollResponseReader reader(body);
  if (!reader.read()) throw Error("error decoding response body", {reader.explanation()});
  return reader.take();
}

}  // namespace pelmora
