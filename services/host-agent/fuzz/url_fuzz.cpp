// The URL parser on any bytes, alone and against a base. Whatever parses
// serialises to a text that parses again to the same text: href is a fixed
// point of parse-then-serialise.
//
// Input: the URL, or "base\nURL" (the first line break separates them).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url.hpp"

namespace {

[[noreturn]] void fail(std::string_view input, const std::string& what) {
  std::fprintf(stderr, "input %s\n%s\n", std::string(input).c_str(), what.c_str());
  std::abort();
}

void check_fixed_point(const pelmora::Url& url, std::string_view input) {
  const std::string href = url.href();
  const auto again = pelmora::parse_url(href);
  if (!again) fail(input, "parsed to " + href + ", which does not parse");
  if (again->href() != href) fail(input, "parsed to " + href + ", then to " + again->href());
  // The redacted form differs in the password alone, which reads "***".
  if (!url.password.empty()) {
    const std::string redacted = url.href_redacted();
    auto shown = pelmora::parse_url(redacted);
    if (!shown || shown->password != "***")
      fail(input, "redacted " + redacted + " does not hide the password");
    shown->password = url.password;
    if (shown->href() != href) fail(input, "redacted " + redacted + " changes more than the password");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = pelmora::parse_url(text)) check_fixed_point(*url, text);

  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    const auto base = pelmora::parse_url(text.substr(0, newline));
    if (base) {
      const std::string_view relative = text.substr(newline + 1);
      if (const auto url = pelmora::parse_url(relative, &*base)) check_fixed_point(*url, relative);
    }
  }
  return 0;
}
