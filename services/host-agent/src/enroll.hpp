#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enroll_reply.hpp"
#include "environment.hpp"
#include "state_file.hpp"

namespace pelmora {

// Every enrollment token starts with this; anything else is refused locally.
inline constexpr std::string_view ENROLL_TOKEN_PREFIX = "plmr_";
// Appended to the base URL (trailing slashes removed) to form the request URL.
inline constexpr std::string_view ENROLL_PATH = "/agent/enroll";
// Largest enrollment reply body accepted. A real reply is a few hundred
// bytes; the bound keeps a misbehaving server from filling memory.
inline constexpr std::size_t ENROLL_MAX_REPLY_BYTES = std::size_t{1} << 20;

// The program's version as sent in `agent_version` (the build's version).
extern const std::string_view AGENT_VERSION;
// Operating-system family and processor architecture the agent was built for.
extern const std::string_view ENROLL_OS;
extern const std::string_view ENROLL_ARCH;

using Labels = std::vector<std::pair<std::string, std::string>>;

// The request body. Optional members that are absent are left out of the
// JSON; `labels` is left out when empty.
struct EnrollRequest {
  std::string enroll_token;
  std::string hostname;
  std::string os;
  std::string arch;
  std::optional<std::string> platform;
  std::string agent_version;
  std::map<std::string, std::string> labels;  // byte-wise ascending keys
  std::optional<std::string> ed25519_public_key;
};

// The `enroll` command: trades the token for identity, credential and
// manifest and saves them as the state. Throws Error on failure; every
// failure before the save leaves an existing state file untouched.
asio::awaitable<void> enroll_agent(std::string token, std::string server,
                                   std::vector<std::pair<std::string, std::string>> labels,
                                   std::filesystem::path state_path, EnvironmentLookup environment);

// `enroll --once` before anything else: when the state file holds what `run`
// accepts (it loads and has a "monitoring" module), writes the line that
// says nothing is to be done and returns true; returns false when no file
// is at the path, so enrolling goes ahead. A file that is there but would be
// refused (unreadable, not parsed, no monitoring module) throws Error with
// the refusal as its cause: it is not replaced, and no token is spent on it.
bool keep_existing_enrollment(const std::filesystem::path& state_path);

// True when `token` begins with ENROLL_TOKEN_PREFIX (byte-wise, case-sensitive).
bool has_enroll_token_prefix(std::string_view token);

// The host name from gethostname, or "unknown" when the call fails or the
// name is not valid UTF-8.
std::string read_host_name();

// "Linux", "Linux (NAME)" or "Linux (NAME VERSION)" from etc/os-release, with
// etc/lsb-release as the fallback for each of the two values. `root` is a
// seam for tests; the agent reads the real "/etc".
std::string describe_platform(const std::filesystem::path& root = "/");

// The value of the first line of `text` that begins with `key` (which
// includes the "="), with every double quote removed; nullopt when no line
// does. Lines end at "\n", a trailing "\r" is dropped.
std::optional<std::string> find_release_value(std::string_view text, std::string_view key);

// The labels as a map: sorted by key, the last pair given for a key wins.
std::map<std::string, std::string> labels_map(const Labels& labels);

// `server` with every trailing "/" removed; the stored base of the state.
std::string trim_trailing_slashes(std::string_view server);

// The request record for this host: token, host name, platform, labels and
// the build's constants; never carries a public key.
EnrollRequest build_enroll_request(std::string token, const Labels& labels,
                                   const std::filesystem::path& root = "/");

// Compact JSON, members in declaration order.
std::string serialize_enroll_request(const EnrollRequest& request);

}  // namespace pelmora
