#include "status_report.hpp"

#include <fmt/format.h>

#include <string_view>

#include "error.hpp"
#include "file_io.hpp"
#include "logging.hpp"
#include "state_file.hpp"

namespace pelmora {

namespace {

// The first `count` characters of UTF-8 text, never cutting one apart.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string status_report(const std::filesystem::path& state_path) {
  AgentState state;
  try {
    state = load_state(state_path);
  } catch (const Error&) {
    // Which failure it was is not shown; `run` reports it in full.
    return fmt::format("Status: NICHT registriert ({}). `pelmora-agent enroll` ausführen.\n",
                       escape_control(display_path(state_path)));
  }
  // Everything shown came from a server or a file: control characters in it
  // are escaped so that it cannot move the cursor or forge lines.
  std::string modules;
  bool first = true;
  for (const auto& [name, config] : state.modules) {
    if (!first) modules += ", ";
    first = false;
    modules += escape_control(name);
  }
  return fmt::format(
      "Status: registriert\n"
      "  Agent-ID: {}\n"
      "  Server:   {}\n"
      "  Module:   {}\n"
      "  Token:    {}…(verborgen)\n"
      "  State:    {}\n",
      escape_control(state.agent_id), escape_control(display_url(state.server)), modules,
      escape_control(first_characters(state.agent_token, 10)), escape_control(display_path(state_path)));
}

void show_status(const std::filesystem::path& state_path) {
  const std::string report = status_report(state_path);
  flush_logging();
  write_stdout(report);
}

}  // namespace pelmora
