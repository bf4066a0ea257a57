#pragma once

// A small exact JSON writer for the agent's request bodies: compact output,
// members in the order written, integers in decimal and doubles in the
// shortest form that reads back as the same double.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

// Writes one JSON document into a growing buffer (128 bytes reserved at the
// start). Commas and colons are placed automatically: call key() before each
// member's value inside an object, and the value calls alone inside an array.
// The caller keeps the calls well nested; nothing is checked.
class JsonWriter {
 public:
  JsonWriter();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // A member name; the next call writes its value.
  void key(std::string_view name);

  // Text passes through unchanged except for '"', '\\' and control
  // characters below 0x20, which are escaped, and ill-formed UTF-8, of which
  // each maximal ill-formed subpart becomes one U+FFFD (as in mount points).
  void string_value(std::string_view text);
  void u64_value(std::uint64_t value);
  void i64_value(std::int64_t value);
  // Shortest round-trip form, always with a fraction or exponent so that it
  // reads back as a floating-point number (25.0, not 25); null when the value
  // is not finite.
  void double_value(double value);
  void bool_value(bool value);
  void null_value();

  // key() followed by string_value(), for the common string member.
  void string_member(std::string_view name, std::string_view text);

  // Makes room for `size_bytes` of document in one step, for callers that can
  // tell the size ahead; growth is otherwise geometric.
  void reserve(std::size_t size_bytes) { out_.reserve(size_bytes); }

  // The document so far.
  std::string_view view() const { return out_; }
  // Hands the buffer over; the writer is empty afterwards.
  std::string take();

 private:
  void separate();

  std::string out_;
  bool after_value_ = false;  // a comma is due before the next value or key
};

}  // namespace pelmora
