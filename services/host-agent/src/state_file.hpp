#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"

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
std::filesystem::path resolve_state_path(const std::optional<std::filesystem::path>& state_option,
                                         const EnvironmentLookup& environment);

// Reads and parses the state file; throws Error with the "nicht lesbar"
// message (the file is read only when it is a regular file of at most
// MAX_TEXT_FILE_BYTES, opened without blocking) or the TOML reader's error.
AgentState load_state(const std::filesystem::path& path);

// How deeply a state file may nest tables, arrays and dotted keys. The
// agent's own file nests three levels; the bound keeps a hostile file from
// overflowing the stack of the recursive TOML reader.
inline constexpr std::size_t MAX_STATE_NESTING = 100;

// The parsing half of load_state, over text: throws Error with
// "stream did not contain valid UTF-8" or the TOML reader's error (a text
// nested deeper than MAX_STATE_NESTING is one, found before the reader runs).
AgentState parse_state(std::string_view text);

// The byte offset of the first node of a TOML text that lies more than
// `limit` levels deep (a key `a.b.c = 1` puts its value 3 levels deep, an
// array's elements lie one level below the array), or nullopt. One linear
// pass; it never counts a valid document less deeply than it nests.
std::optional<std::size_t> find_excess_nesting(std::string_view text, std::size_t limit);

// The exact layout the agent writes.
std::string serialize_state(const AgentState& state);

// The file a state path names. A symbolic link at the path is followed only
// when the caller or root owns it; a link anyone else made would let them
// choose which file the agent replaces (or reads) with its credential, so
// that fails with EACCES ("Permission denied"), as the kernel answers for a
// link it will not follow in a sticky directory. Links in the directories
// above are the kernel's to walk. Throws Error with the OS error.
std::filesystem::path follow_state_links(const std::filesystem::path& path);

// save_state in two steps, so enrollment can find out that the state cannot
// be written before it spends its one-time token. The constructor does
// everything that can fail for want of permission or space: creates the
// parent directories, checks that only a regular file or nothing is at the
// path, removes temporary files earlier saves left behind, and creates the
// 0600 temporary file beside the target. commit() writes, syncs and renames
// it over the target, so a crash or a full disk never leaves a truncated
// credential file. A state whose text would be larger than load_state reads
// (MAX_TEXT_FILE_BYTES) is refused before anything is written. Without
// commit() the temporary file is removed again, the directories it created
// are removed (innermost first, each only while empty) and the old state
// stays as it was, so a failed enrollment leaves nothing behind. Both throw Error with the OS error text or
// the reason of a refusal.
class PreparedSave {
 public:
  explicit PreparedSave(const std::filesystem::path& path);
  ~PreparedSave();
  PreparedSave(const PreparedSave&) = delete;
  PreparedSave& operator=(const PreparedSave&) = delete;

  void commit(const AgentState& state);
  // The same for any other content kept by these rules (the pending samples).
  void commit_text(std::string_view content);

 private:
  void open_temporary(const std::filesystem::path& path);
  void replace_target();
  void discard() noexcept;
  void remove_created_directories() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  // Made by the constructor, outermost first; kept once the save is committed.
  std::vector<std::filesystem::path> created_directories_;
};

// PreparedSave and commit in one go.
void save_state(const std::filesystem::path& path, const AgentState& state);

// A path for messages: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace pelmora
