#include "json_writer.hpp"

#include <charconv>
#include <cmath>

#include "utf8.hpp"

namespace pelmora {

namespace {

constexpr std::size_t INITIAL_CAPACITY = 128;

// `text` as a JSON string: '"', '\\' and control characters escaped, and
// every ill-formed UTF-8 sequence replaced by U+FFFD, so the document is
// valid JSON whatever bytes it is given. Runs of plain text are copied whole.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Sequence sequence = next_utf8_sequence(text.substr(i));
      if (!sequence.well_formed) {
        out.append(text, run_start, i - run_start);
        out += REPLACEMENT_CHARACTER;
        run_start = i + sequence.length;
      }
      i += sequence.length;
      continue;
    }
    out.append(text, run_start, i - run_start);
    run_start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

JsonWriter::JsonWriter() { out_.reserve(INITIAL_CAPACITY); }

void JsonWriter::separate() {
  if (after_value_) out_ += ',';
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  after_value_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  after_value_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  after_value_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  after_value_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_ += ':';
  after_value_ = false;
}

void JsonWriter::string_value(std::string_view text) {
  separate();
  append_escaped(out_, text);
  after_value_ = true;
}

void JsonWriter::u64_value(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  after_value_ = true;
}

void JsonWriter::i64_value(std::int64_t value) {
  separate();
  append_integer(out_, value);
  after_value_ = true;
}

void JsonWriter::double_value(double value) {
  separate();
  after_value_ = true;
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // to_chars without a precision gives the shortest text that reads back as
  // the same double; it leaves whole numbers bare ("25"), which a reader
  // would take for an integer, so those get a fraction.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out_.append(text, result.ptr);
  bool digits_only = true;
  for (const char* p = text; p != result.ptr; ++p) {
    if ((*p < '0' || *p > '9') && *p != '-') {
      digits_only = false;
      break;
    }
  }
  if (digits_only) out_ += ".0";
}

void JsonWriter::bool_value(bool value) {
  separate();
  out_ += value ? "true" : "false";
  after_value_ = true;
}

void JsonWriter::null_value() {
  separate();
  out_ += "null";
  after_value_ = true;
}

void JsonWriter::string_member(std::string_view name, std::string_view text) {
  key(name);
  string_value(text);
}

std::string JsonWriter::take() {
  std::string document = std::move(out_);
  out_.clear();
  out_.reserve(INITIAL_CAPACITY);
  after_value_ = false;
  return document;
}

}  // namespace pelmora
