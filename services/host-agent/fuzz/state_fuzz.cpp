// The state file loader on any text. A text it accepts saves, in the agent's
// own layout, to a text that loads back equal, and that layout is a fixed
// point. A text it refuses fails with the TOML reader's error, or the one for
// text that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"
#include "state_file.hpp"

namespace {

[[noreturn]] void fail(std::string_view text, const std::string& what) {
  std::fprintf(stderr, "state file:\n%s\n%s\n", std::string(text).c_str(), what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmora::AgentState state;
  try {
    state = pelmora::parse_state(text);
  } catch (const pelmora::Error& error) {
    if (error.message() != "stream did not contain valid UTF-8" &&
        !error.message().starts_with("TOML parse error at line "))
      fail(text, "refused with \"" + error.message() + "\"");
    return 0;
  }
  const std::string saved = pelmora::serialize_state(state);
  pelmora::AgentState again;
  try {
    again = pelmora::parse_state(saved);
  } catch (const pelmora::Error& error) {
    fail(text, "accepted, but its saved form does not load: " + error.message() + "\n" + saved);
  }
  if (again != state) fail(text, "accepted, but its saved form loads back different:\n" + saved);
  if (pelmora::serialize_state(again) != saved) fail(text, "the saved layout is not a fixed point");
  return 0;
}
