#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` as text: every maximal ill-formed subsequence is replaced by U+FFFD,
// the way paths and mount points are shown.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pelmora
