#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pelmora {

inline constexpr const char* DEFAULT_STATE_PATH = "/var/lib/pelmora-agent/agent.toml";
inline constexpr const char* STATE_PATH_ENV = "PELMORA_AGENT_STATE";

// One module's settings, as the enrollment reply gave them.
struct ModuleConfig {
  std::string ingest_url;
  std::uint64_t sample_interval_s = 0;
  std::uint64_t push_interval_s = 0;
  bool operator==(const ModuleConfig&) const = default;
};

// The whole content of the state file. `modules` is ordered byte-wise by name,
// which is also the order the file lists them in.
struct AgentState {
  std::string server;
  std::string agent_id;
  std::string agent_token;
  std::map<std::string, ModuleConfig> modules;
  bool operator==(const AgentState&) const = default;
};

// --state (or the variable as the parser supplied it), else the variable,
// else DEFAULT_STATE_PATH.
std::filesystem::path resolve_state_path(const std::optional<std::filesystem::path>& state_option);

// Reads and parses the state file; throws Error with the "nicht lesbar"
// message or the TOML reader's error.
AgentState load_state(const std::filesystem::path& path);

// The exact layout the agent writes.
std::string serialize_state(const AgentState& state);

// Replaces the file atomically (temporary 0600 file in the same directory,
// written, synced, renamed over the path) so a crash or a full disk never
// leaves a truncated credential file. Throws Error with the OS error text.
void save_state(const std::filesystem::path& path, const AgentState& state);

// A path for messages: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace pelmora
