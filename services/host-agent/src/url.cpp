/*
 * Parses URL strings into Url components and writes them back, following the WHATWG URL Standard's
 * basic parser. parse_url builds a UrlParser, which trims the input and then feeds it one byte at
 * a time, plus one final end-of-input step, to a member function per parser state. Each state
 * appends to a shared buffer or to the Url being built, and may move the pointer back so that the
 * next state sees the same byte. Hosts pass through parse_host, which handles bracketed IPv6,
 * opaque hosts of non-special schemes, and domains converted to ASCII through libidn2 and then
 * tried as IPv4. serialize and the Url accessors rebuild text from the stored components.
 */
#include "url.hpp"

#include <idn2.h>

#ifdef PELMORA_IDN2_DLOPEN
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "utf8.hpp"

namespace pelmora {

namespace {

// ---------------------------------------------------------------------------
// Character classes

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful for a hex digit. Letters are folded to lower case first, so 'B' and 'b' both
// give 11.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Covers every byte up to 0x20: NUL, the other C0 controls and space. Bytes of 0x80 and above are
// excluded because the char is cast to unsigned first.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may never appear in any host, opaque or not. A match makes parse_opaque_host fail,
// and domains are checked against the wider set below.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Adds the remaining C0 controls, '%' and DEL to the host set. It is applied to the ASCII result
// of domain_to_ascii, so a '%' produced by percent-decoding also rejects the host.
bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---------------------------------------------------------------------------
// Percent-encode sets, each built on the one before as the standard nests
// them. Bytes of 0x80 and above belong to every set, so encoding byte by byte
// is UTF-8 percent-encoding of each code point.

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The base set holds every C0 control, DEL and every byte of 0x80 and above, since anything above
// 0x7E counts.
bool in_c0_control_set(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u > 0x7E;
}

bool in_query_set(char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// The fragment set is built on c0_control directly rather than on the query set, so '#' is not
// encoded in a fragment. The userinfo set adds the delimiters that would otherwise end the user
// name or password.
bool in_encode_set(char c, EncodeSet s) {
  switch (s) {
    case EncodeSet::c0_control: return in_c0_control_set(c);
    case EncodeSet::fragment:
      return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return in_query_set(c);
    case EncodeSet::special_query: return in_query_set(c) || c == '\'';
    case EncodeSet::path: return in_path_set(c);
    case EncodeSet::userinfo:
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return true;
}

// Writes '%' and two upper-case hex digits: 0xE9 gives %E9, and the two UTF-8 bytes of U+00E9 give
// %C3%A9.
void percent_encode_byte(char c, std::string& out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  out += '%';
  out += HEX[u >> 4];
  out += HEX[u & 0xF];
}

// The single place that chooses between copying a byte and percent-encoding it. The path, query,
// fragment, userinfo and opaque-host code all append through it.
void append_encoded(char c, EncodeSet s, std::string& out) {
  if (in_encode_set(c, s)) {
    percent_encode_byte(c, out);
  } else {
    out += c;
  }
}

// "%" and two hex digits become that byte; anything else stays.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two more bytes after the '%', so a trailing %4 or a %zz is copied as it stands. %41
    // becomes 'A', and the loop then skips the two digits.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) && is_ascii_hex_digit(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Path helpers

bool is_windows_drive_letter(std::string_view s) {
  // A letter followed by ':' or '|', the two forms accepted here. Only the ':' form counts as
  // normalized below.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// True for C:, C:/x, C:?q and C:#f, and for C: followed by a backslash. False for C:x, where the
// letter starts a longer segment rather than naming a drive.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Percent-encoded dots count too, case-insensitively, so %2E and %2e are both single-dot segments.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Drops the last path segment. The exception is a file URL whose path is only a normalized drive
// letter such as C:, which '..' cannot climb above. An empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---------------------------------------------------------------------------
// Hosts

// Splits on "." keeping empty items, as the standard's "strictly split".
std::vector<std::string_view> split_on_dot(std::string_view s) {
  // Examples: a..b gives a, an empty item and b; a. gives a and an empty item; the empty string
  // gives one empty item. The result is therefore never empty, which callers rely on when they
  // read back().
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number; values saturate above 2^32 since any such value fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // The empty string is no number. A prefix with nothing after it counts as zero, so 0x gives 0.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // A 0x or 0X prefix selects hex. Any other leading 0 on a number of two or more digits selects
  // octal, so 010 is 8 and 08 fails.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  // Saturating at 2^33 keeps value * 16 + digit far from overflowing 64 bits on long inputs. Any
  // saturated value still exceeds every limit that parse_ipv4 checks.
  constexpr std::uint64_t CAP = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, CAP);
  }
  return value;
}

// Decides whether a host must be parsed as IPv4. One trailing empty label is ignored; the last
// label then counts if it is all decimal digits or parses as an IPv4 number. So example.123 ends
// in a number (and then fails in parse_ipv4), example.com does not, and neither does a lone dot.
bool ends_in_a_number(std::string_view in) {
  std::vector<std::string_view> parts = split_on_dot(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = split_on_dot(in);
  // One trailing dot is allowed, as in 1.2.3.4., and it is dropped here. Any other empty item
  // fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers, the last one fills 5 - n bytes, so its limit runs from 2^32 for one number
  // down to 2^8 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets. compress records the piece index where :: appeared, and
// the pieces written after it are shifted to the end once parsing is done.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto eof = [&] { return p >= in.size(); };
  // A leading colon is only valid as part of ::. It opens the compressed run at piece 1.
  if (!in.empty() && in[0] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return std::nullopt;
    // A colon at the start of a piece is the second colon of ::, which is allowed once. A second
    // :: fails here.
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads at most four hex digits. A fifth digit is left unread, and since it is neither '.' nor
    // ':', the address then fails.
    while (length < 4 && !eof() && is_ascii_hex_digit(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' after the digits means the tail is embedded IPv4. The pointer goes back over those
    // digits to reread them as decimal, and at most six pieces may come before, since the four
    // numbers fill two pieces.
    if (!eof() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(in[p])) return std::nullopt;
        while (!eof() && is_ascii_digit(in[p])) {
          const auto number = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers fill one piece, so 1.2 becomes 0x0102 before the index moves on.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' after a piece needs more text after it, so a trailing 1: fails. Any other byte
    // after the digits fails as well.
    if (!eof() && in[p] == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after :: to the end. For ::1, compress is 1 and one piece was
  // written, so address[1] swaps into address[7], giving 0:0:0:0:0:0:0:1. Without ::, all eight
  // pieces must have been written.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes lower-case hex without leading zeros, inside brackets. For example, 2001:db8:0:0:0:0:0:1
// becomes [2001:db8::1].
std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  // Set right after the :: is written, so the rest of that zero run is skipped. The first nonzero
  // piece clears it.
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // At the start, the run needs both colons. Elsewhere, the previous piece has already written
      // one colon.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // shift == 0 forces the last digit, so a zero piece outside the compressed run prints as 0.
      if (digit != 0 || started || shift == 0) {
        out += HEX[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Case-insensitive, so XN-- labels are also sent through libidn2 for validation.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && equals_ignore_case(label.substr(0, 4), "xn--");
}

// Length of the label separator at `i`: "." or one of the full stops that
// UTS #46 maps to it (U+3002, U+FF0E, U+FF61); 0 when there is none.
std::size_t separator_length(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i);
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(stop)) return stop.size();
  }
  return 0;
}

// The two libidn2 functions the host parser calls.
struct Idn2 {
  // Null when the library could not be loaded; label_to_ascii checks to_ascii_8z before calling.
  decltype(&idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&idn2_free) free = nullptr;
};

#ifdef PELMORA_IDN2_DLOPEN
// libidn2 and the libunistring beneath it are about 0.2 MiB of resident
// pages in a process that maps them, and only a host name that is not plain
// ASCII (or has an "xn--" label) needs them: they are loaded the first time
// such a host is parsed, and stay. Without the library no such host parses.
const Idn2& idn2() {
  // A function-local static, so the dlopen runs once, on first use, and concurrent first callers
  // wait for it. The handle is never closed.
  static const Idn2 loaded = [] {
    Idn2 lib;
    void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return lib;
    lib.to_ascii_8z = reinterpret_cast<decltype(lib.to_ascii_8z)>(::dlsym(handle, "idn2_to_ascii_8z"));
    lib.free = reinterpret_cast<decltype(lib.free)>(::dlsym(handle, "idn2_free"));
    // Both symbols or neither: a half-loaded library is treated like a missing one.
    if (lib.to_ascii_8z == nullptr || lib.free == nullptr) lib = Idn2{};
    return lib;
  }();
  return loaded;
}
#else
const Idn2& idn2() {
  static constexpr Idn2 linked{&idn2_to_ascii_8z, &idn2_free};
  return linked;
}
#endif

// One label through libidn2's UTS #46 processing (non-transitional).
bool label_to_ascii(const std::string& label, std::string& out) {
  // A NUL would end the C string early; it is a forbidden domain code point
  // anyway.
  if (label.find('\0') != std::string::npos) return false;
  const Idn2& lib = idn2();
  if (lib.to_ascii_8z == nullptr) return false;
  char* output = nullptr;
  // IDN2_NONTRANSITIONAL selects non-transitional processing, and IDN2_NFC_INPUT has libidn2
  // normalize the input to NFC first.
  const int rc = lib.to_ascii_8z(label.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Owns the output from the call onwards, so it is released with libidn2's own free function on
  // every return, including the failure paths.
  const std::unique_ptr<char, decltype(lib.free)> owned(output, lib.free);
  if (rc != IDN2_OK || output == nullptr) return false;
  // Appends rather than assigns, because domain_to_ascii builds the whole domain in out, label by
  // label.
  out += output;
  return true;
}

// Domain to ASCII with beStrict false. An ASCII domain without "xn--" labels
// is only lower-cased. Otherwise each label is handled on its own: ASCII
// labels not starting with "xn--" are lower-cased, since with hyphen checks,
// STD3 rules and DNS lengths off UTS #46 leaves nothing else to them, while
// libidn2 would apply its stricter hyphen and length rules; the other labels
// go through libidn2, which also validates "xn--" labels. For those labels
// libidn2's rules hold, which are stricter than UTS #46 in places: IDNA2008
// disallows symbols such as U+2603, a label may not start or end with "-",
// and a label's ASCII form is at most 63 octets.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  result.reserve(domain.size());
  const auto labels = split_on_dot(domain);
  if (is_ascii(domain) && std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
    for (char c : domain) result += ascii_lower(c);
  } else {
    std::size_t start = 0;
    // Runs one past the end so that the last label is handled like the others. A three-byte
    // separator moves i onto its last byte, so start lands after it.
    for (std::size_t i = 0; i <= domain.size(); ++i) {
      const std::size_t sep = i < domain.size() ? separator_length(domain, i) : 1;
      if (sep == 0) continue;
      const std::string_view label = domain.substr(start, i - start);
      if (is_ascii(label) && !starts_with_xn(label)) {
        for (char c : label) result += ascii_lower(c);
      } else if (!label_to_ascii(std::string(label), result)) {
        return std::nullopt;
      }
      // A trailing separator leaves an empty last label, which adds nothing, so the domain's final
      // dot is kept.
      if (i < domain.size()) result += '.';
      i += sep - 1;
      start = i + 1;
    }
  }
  // An empty domain, such as one from empty host text, fails here.
  if (result.empty()) return std::nullopt;
  if (std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point)) return std::nullopt;
  return result;
}

// Used for hosts of non-special schemes: no IDNA and no IPv4. A forbidden byte fails the host, and
// controls and non-ASCII bytes are percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  if (std::any_of(in.begin(), in.end(), is_forbidden_host_code_point)) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  for (char c : in) append_encoded(c, EncodeSet::c0_control, out);
  return out;
}

// The host parser; returns the serialised host.
std::optional<std::string> parse_host(std::string_view in, bool is_opaque) {
  // Brackets mark IPv6. Both must be present, and only the text between them is parsed, so a '['
  // with no closing ']' fails.
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(in);
  // Special hosts are percent-decoded before IDNA, so ex%41mple.com becomes example.com. The
  // decoded bytes go through lossy_utf8 before conversion.
  const std::string domain = lossy_utf8(percent_decode(in));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  // The IPv4 test runs on the lower-cased ASCII result, so 0X7F.1 is read as hex just like 0x7f.1.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The schemes treated specially: they get authority parsing, backslashes as slashes and IDNA
// hosts, and all of them except file have default ports.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Removes leading and trailing C0 controls and spaces, then every tab and
// newline, in one pass.
std::string clean_input(std::string_view raw) {
  // For example, a leading space and a trailing newline are cut off, and a tab between the h and t
  // of http is dropped.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && is_c0_control_or_space(raw[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(raw[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_tab_or_newline(raw[i])) out += raw[i];
  }
  // Input that is not valid UTF-8 is passed through lossy_utf8; valid input is kept as it is.
  if (!valid_utf8(out)) out = lossy_utf8(out);
  return out;
}

// Holds the state for one parse: the cleaned input, the pointer p_, the current state, and the
// buffer that collects a scheme, userinfo, host, port or path segment until its end is seen. run
// moves url_ out, so each parser is used once.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : in_(clean_input(input)), base_(base) {}

  std::optional<Url> run();

 private:
  // p_ is signed because restart_in and reprocess_in can move it to -1 before the loop's
  // increment.
  bool eof() const { return p_ >= static_cast<std::ptrdiff_t>(in_.size()); }
  // The text after the pointer's byte, used for one-byte lookahead; empty at or past the end.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  // The text from the pointer's byte on, used for drive-letter checks that include the current
  // byte.
  std::string_view from_pointer() const {
    return eof() ? std::string_view() : std::string_view(in_).substr(static_cast<std::size_t>(p_));
  }
  bool special() const { return is_special_scheme(url_.scheme); }

  // Moves to `next` with the pointer one back, so that the loop's step hands
  // `next` the same code point (or the end) again: the standard's "decrease
  // pointer by 1" with a new state.
  void reprocess_in(State next) {
    state_ = next;
    --p_;
  }
  // Starts over from the first code point of the input in `next`, with the
  // buffer emptied.
  void restart_in(State next) {
    buffer_.clear();
    state_ = next;
    p_ = -1;
  }
  // The base URL's credentials, host and port become the URL's, as both
  // relative states do when the input names no authority of its own.
  void take_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool step(bool end, char c);
  // One member function per state of the WHATWG URL Standard, named after
  // it: each takes the code point at the pointer (`c`, or `end` past the
  // last one), and returns false when the input is not a URL.
  bool scheme_start_state(bool end, char c);
  bool scheme_state(bool end, char c);
  bool no_scheme_state(bool end, char c);
  bool special_relative_or_authority_state(bool end, char c);
  bool path_or_authority_state(bool end, char c);
  bool relative_state(bool end, char c);
  bool relative_slash_state(bool end, char c);
  bool special_authority_slashes_state(bool end, char c);
  bool special_authority_ignore_slashes_state(bool end, char c);
  bool authority_state(bool end, char c);
  bool host_state(bool end, char c);
  bool port_state(bool end, char c);
  bool file_state(bool end, char c);
  bool file_slash_state(bool end, char c);
  bool file_host_state(bool end, char c);
  bool path_start_state(bool end, char c);
  bool path_state(bool end, char c);
  bool opaque_path_state(bool end, char c);
  bool query_state(bool end, char c);
  bool fragment_state(bool end, char c);

  const std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Collects the text of the component being read. States clear it when they hand its contents
  // off.
  std::string buffer_;
  // Set by the first '@' in the authority. A later '@' adds %40 to the userinfo, and once it is
  // set the host may not be empty.
  bool at_sign_seen_ = false;
  // True between '[' and ']' in a host, so the colons of an IPv6 address do not start the port.
  bool inside_brackets_ = false;
  // Set by the first ':' in the userinfo. Later bytes go to the password, and later colons are
  // percent-encoded.
  bool password_token_seen_ = false;
  std::ptrdiff_t p_ = 0;
};

std::optional<Url> UrlParser::run() {
  // Each iteration hands one byte to the current state, then the end once with p_ equal to the
  // input size. A state that calls reprocess_in at the end moves p_ back by one, so the next
  // iteration sees the end again in the new state. The loop stops only when a step leaves p_ at
  // the end.
  for (;; ++p_) {
    const bool end = eof();
    const char c = end ? '\0' : in_[static_cast<std::size_t>(p_)];
    if (!step(end, c)) return std::nullopt;
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

// Hands the code point at the pointer (or the end) to the current state.
bool UrlParser::step(bool end, char c) {
  switch (state_) {
    case State::scheme_start: return scheme_start_state(end, c);
    case State::scheme: return scheme_state(end, c);
    case State::no_scheme: return no_scheme_state(end, c);
    case State::special_relative_or_authority: return special_relative_or_authority_state(end, c);
    case State::path_or_authority: return path_or_authority_state(end, c);
    case State::relative: return relative_state(end, c);
    case State::relative_slash: return relative_slash_state(end, c);
    case State::special_authority_slashes: return special_authority_slashes_state(end, c);
    case State::special_authority_ignore_slashes: return special_authority_ignore_slashes_state(end, c);
    case State::authority: return authority_state(end, c);
    case State::host: return host_state(end, c);
    case State::port: return port_state(end, c);
    case State::file: return file_state(end, c);
    case State::file_slash: return file_slash_state(end, c);
    case State::file_host: return file_host_state(end, c);
    case State::path_start: return path_start_state(end, c);
    case State::path: return path_state(end, c);
    case State::opaque_path: return opaque_path_state(end, c);
    case State::query: return query_state(end, c);
    case State::fragment: return fragment_state(end, c);
  }
  return false;
}

// Lower-cases the first letter into the buffer. Input that does not start with a letter, including
// empty input, is reread as having no scheme.
bool UrlParser::scheme_start_state(bool end, char c) {
  if (!end && is_ascii_alpha(c)) {
    buffer_ += ascii_lower(c);
    state_ = State::scheme;
  } else {
    reprocess_in(State::no_scheme);
  }
  return true;
}

bool UrlParser::scheme_state(bool end, char c) {
  if (!end && (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.')) {
    buffer_ += ascii_lower(c);
  } else if (!end && c == ':') {
    // A ':' ends the scheme. The branches then pick what follows: file, a special scheme equal to
    // the base's (which may still be relative), any other special scheme, a non-special scheme
    // followed by '/', or an opaque path such as that of mailto:x.
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      // Skips the '/' already seen through remaining(), so path_or_authority is handed the byte
      // after it.
      ++p_;
    } else {
      url_.opaque_path = true;
      // An opaque path is held as a single segment, which opaque_path_state appends to.
      url_.path.assign(1, std::string());
      state_ = State::opaque_path;
    }
  } else {
    // A byte that cannot belong to a scheme, or the end without a ':', means there was no scheme.
    // For a/b, everything read so far is reread from the start as a relative reference.
    restart_in(State::no_scheme);
  }
  return true;
}

bool UrlParser::no_scheme_state(bool end, char c) {
  // Without a base nothing can be resolved. A base with an opaque path, such as mailto:x, only
  // accepts input that starts with '#', which replaces the base's fragment.
  if (base_ == nullptr || (base_->opaque_path && (end || c != '#'))) return false;
  if (base_->opaque_path) {
    url_.scheme = base_->scheme;
    url_.path = base_->path;
    url_.opaque_path = true;
    url_.query = base_->query;
    url_.fragment = std::string();
    state_ = State::fragment;
  } else if (base_->scheme != "file") {
    reprocess_in(State::relative);
  } else {
    reprocess_in(State::file);
  }
  return true;
}

bool UrlParser::special_relative_or_authority_state(bool end, char c) {
  // Two slashes start an authority that replaces the base's, and the second slash is skipped here.
  // Anything else is a path relative to the base.
  if (!end && c == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++p_;
  } else {
    reprocess_in(State::relative);
  }
  return true;
}

bool UrlParser::path_or_authority_state(bool end, char c) {
  if (!end && c == '/') {
    state_ = State::authority;
  } else {
    reprocess_in(State::path);
  }
  return true;
}

bool UrlParser::relative_state(bool end, char c) {
  url_.scheme = base_->scheme;
  if (!end && (c == '/' || (special() && c == '\\'))) {
    state_ = State::relative_slash;
  } else {
    // At the end of input this is the whole result: the base without its fragment.
    take_base_authority();
    url_.path = base_->path;
    url_.query = base_->query;
    if (!end && c == '?') {
      url_.query = std::string();
      state_ = State::query;
    } else if (!end && c == '#') {
      url_.fragment = std::string();
      state_ = State::fragment;
    } else if (!end) {
      url_.query.reset();
      shorten_path(url_);
      reprocess_in(State::path);
    }
  }
  return true;
}

bool UrlParser::relative_slash_state(bool end, char c) {
  if (special() && !end && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (!end && c == '/') {
    state_ = State::authority;
  } else {
    take_base_authority();
    reprocess_in(State::path);
  }
  return true;
}

bool UrlParser::special_authority_slashes_state(bool end, char c) {
  if (!end && c == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++p_;
  } else {
    reprocess_in(State::special_authority_ignore_slashes);
  }
  return true;
}

bool UrlParser::special_authority_ignore_slashes_state(bool end, char c) {
  // Skips any number of slashes and backslashes, so extra ones after http: are ignored.
  if (end || (c != '/' && c != '\\')) {
    reprocess_in(State::authority);
  }
  return true;
}

bool UrlParser::authority_state(bool end, char c) {
  // Each '@' flushes the buffer into the userinfo. In u:p@h, the buffer u:p becomes username u and
  // password p.
  if (!end && c == '@') {
    std::string& first = password_token_seen_ ? url_.password : url_.username;
    if (at_sign_seen_) first += "%40";
    at_sign_seen_ = true;
    for (char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(b, EncodeSet::userinfo, password_token_seen_ ? url_.password : url_.username);
    }
    buffer_.clear();
  } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return false;
    // Moves the pointer back over the collected text and the end byte, so host_state rereads from
    // the first byte after the last '@'. For u:p@h/ the buffer is h, the pointer goes back two,
    // and the loop's step lands on h.
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += c;
  }
  return true;
}

bool UrlParser::host_state(bool end, char c) {
  if (!end && c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return false;
    // Non-special schemes get opaque hosts; special ones get domains or IP addresses.
    auto host = parse_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(host);
    buffer_.clear();
    state_ = State::port;
  } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (special() && buffer_.empty()) return false;
    auto host = parse_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(host);
    buffer_.clear();
    reprocess_in(State::path_start);
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
  }
  return true;
}

// Collects digits. The port ends where the host would have ended, and any other byte fails the
// URL.
bool UrlParser::port_state(bool end, char c) {
  if (!end && is_ascii_digit(c)) {
    buffer_ += c;
  } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char d : buffer_) {
        // Checked after each digit, so a long run of digits fails before it can overflow. 65536
        // fails, while 00080 is 80.
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return false;
      }
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    reprocess_in(State::path_start);
  } else {
    return false;
  }
  return true;
}

bool UrlParser::file_state(bool end, char c) {
  // Every file URL has a host, empty until one is read. Without a leading slash, the input is
  // relative to a file base when there is one, and otherwise starts a path.
  url_.scheme = "file";
  url_.host = std::string();
  if (!end && (c == '/' || c == '\\')) {
    state_ = State::file_slash;
  } else if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (!end && c == '?') {
      url_.query = std::string();
      state_ = State::query;
    } else if (!end && c == '#') {
      url_.fragment = std::string();
      state_ = State::fragment;
    } else if (!end) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(from_pointer())) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      reprocess_in(State::path);
    }
  } else {
    reprocess_in(State::path);
  }
  return true;
}

// A second slash means a host follows. A single slash with a file base keeps the base's host and,
// unless the input names its own drive, also keeps the base's drive letter as the first segment.
bool UrlParser::file_slash_state(bool end, char c) {
  if (!end && (c == '/' || c == '\\')) {
    state_ = State::file_host;
  } else {
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    reprocess_in(State::path);
  }
  return true;
}

bool UrlParser::file_host_state(bool end, char c) {
  if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
    if (is_windows_drive_letter(buffer_)) {
      // Left in the buffer: it becomes the first path segment.
      reprocess_in(State::path);
    } else if (buffer_.empty()) {
      url_.host = std::string();
      reprocess_in(State::path_start);
    } else {
      auto host = parse_host(buffer_, false);
      if (!host) return false;
      if (*host == "localhost") host->clear();
      url_.host = std::move(host);
      buffer_.clear();
      reprocess_in(State::path_start);
    }
  } else {
    buffer_ += c;
  }
  return true;
}

// Starts the path after a host. Special schemes always have a path, and one slash or backslash is
// consumed as its start. Non-special schemes may go straight to a query or fragment, and at the
// end leave the path empty.
bool UrlParser::path_start_state(bool end, char c) {
  if (special()) {
    if (end || (c != '/' && c != '\\')) {
      reprocess_in(State::path);
    } else {
      state_ = State::path;
    }
  } else if (!end && c == '?') {
    url_.query = std::string();
    state_ = State::query;
  } else if (!end && c == '#') {
    url_.fragment = std::string();
    state_ = State::fragment;
  } else if (!end) {
    if (c != '/') {
      reprocess_in(State::path);
    } else {
      state_ = State::path;
    }
  }
  return true;
}

bool UrlParser::path_state(bool end, char c) {
  // At each segment end the buffer becomes a segment unless it is a dot segment: .. removes the
  // last segment, and . adds nothing.
  if (end || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
    const bool slash = !end && (c == '/' || (special() && c == '\\'));
    if (is_double_dot_segment(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (!end && c == '?') {
      url_.query = std::string();
      state_ = State::query;
    } else if (!end && c == '#') {
      url_.fragment = std::string();
      state_ = State::fragment;
    }
  } else {
    // '.' and '%' are outside the path set, so the dot-segment checks see the text as it was
    // written.
    append_encoded(c, EncodeSet::path, buffer_);
  }
  return true;
}

bool UrlParser::opaque_path_state(bool end, char c) {
  if (!end && c == '?') {
    url_.query = std::string();
    state_ = State::query;
  } else if (!end && c == '#') {
    url_.fragment = std::string();
    state_ = State::fragment;
  } else if (!end && c == ' ') {
    // A space before a query or fragment is encoded so that the path
    // keeps it when those are removed.
    const std::string_view rest = remaining();
    if (rest.starts_with('?') || rest.starts_with('#')) {
      url_.path[0] += "%20";
    } else {
      url_.path[0] += ' ';
    }
  } else if (!end) {
    // Only controls and non-ASCII bytes are encoded in an opaque path.
    append_encoded(c, EncodeSet::c0_control, url_.path[0]);
  }
  return true;
}

// Every transition into this state sets url_.query first, which the dereference below relies on;
// the same holds for url_.fragment in fragment_state.
bool UrlParser::query_state(bool end, char c) {
  if (!end && c == '#') {
    url_.fragment = std::string();
    state_ = State::fragment;
  } else if (!end) {
    // Special schemes also encode the apostrophe in the query.
    append_encoded(c, special() ? EncodeSet::special_query : EncodeSet::query, *url_.query);
  }
  return true;
}

bool UrlParser::fragment_state(bool end, char c) {
  if (!end) append_encoded(c, EncodeSet::fragment, *url_.fragment);
  return true;
}

// A non-opaque path is each segment with a leading '/'. So an empty path gives an empty string,
// and a path of one empty segment gives /.
std::string serialize_path(const Url& url) {
  if (url.opaque_path) return url.path.empty() ? std::string() : url.path[0];
  std::size_t size = 0;
  for (const std::string& segment : url.path) size += segment.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

// The userinfo and its '@' appear whenever a user name or password is set. In redacted output the
// password is replaced by ***.
std::string serialize(const Url& url, bool redact_password) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += redact_password ? std::string_view("***") : std::string_view(url.password);
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  // A URL without a host whose path starts with an empty segment would serialize as //..., which
  // would read back as an authority. The /. prefix keeps it a path, as in web+x:/.//y, whose path
  // is an empty segment and y.
  if (!url.host && !url.opaque_path && url.path.size() > 1 && url.path[0].empty()) out += "/.";
  out += serialize_path(url);
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const { return serialize(*this, false); }

std::string Url::href_redacted() const { return serialize(*this, true); }

// Path plus ?query. A query that is present but empty still gives a trailing '?'.
std::string Url::path_and_query() const {
  std::string out = serialize_path(*this);
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

// Empty for a URL without a host. The port appears only when one is stored, which is never the
// scheme's default.
std::string Url::host_with_port() const {
  if (!host) return std::string();
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return serialize_path(*this); }

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

// The stored port, or else the scheme's default. nullopt for schemes without one, such as file.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// These five schemes have defaults, and port_state drops a port that matches one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Returns nullopt when the input is not a URL. base may be null, in which case input without a
// scheme fails.
std::optional<Url> parse_url(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

bool same_origin(const Url& a, const Url& b) {
  // Only special schemes other than file have a tuple origin; every other
  // URL's origin is opaque and equal to no other.
  if (!a.is_special() || a.scheme == "file" || !a.host || !b.host) return false;
  // Ports are compared after defaults are applied. Equal schemes also make b special and not file,
  // like a.
  return a.scheme == b.scheme && *a.host == *b.host && a.port_or_default() == b.port_or_default();
}

}  // namespace pelmora
