/*
 * Validates and repairs UTF-8 by stepping through the bytes one sequence at a time.
 * next_utf8_sequence classifies the sequence at the front. valid_utf8 and lossy_utf8 both loop on
 * it and advance by its length, whether the sequence was well formed or not.
 */
#include "utf8.hpp"

namespace pelmora {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t length;
  // Only the second byte gets narrower bounds. E0 80 80 would encode U+0000 in three bytes, so
  // after E0 the second byte must be A0..BF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A truncated sequence ends the subpart at the bytes present, so "\xC3" alone gives {1,
    // false}.
    if (k >= bytes.size()) return {k, false};
    const auto b = static_cast<unsigned char>(bytes[k]);
    const bool continues = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!continues) return {k, false};
  }
  return {length, true};
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes);
    if (!sequence.well_formed) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes);
    if (sequence.well_formed) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out += REPLACEMENT_CHARACTER;
    }
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace pelmora
