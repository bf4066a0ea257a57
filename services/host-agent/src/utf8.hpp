#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora {

// U+FFFD, which stands for each ill-formed sequence in text shown or sent.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One step through UTF-8: a well-formed sequence, or a maximal ill-formed
// subpart (the longest start of a sequence that could have been well formed,
// or a single byte), which one U+FFFD replaces.
struct Utf8Sequence {
  std::size_t length = 0;
  bool well_formed = false;
};

// The sequence at the start of `bytes`, which must not be empty. Overlongs,
// surrogates and values above U+10FFFF are ill-formed.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// `bytes` as text: every maximal ill-formed subpart is replaced by U+FFFD,
// the way paths, mount points and JSON strings are shown.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pelmora
