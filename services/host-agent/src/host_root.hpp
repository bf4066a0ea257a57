#pragma once

// Where an agent in a container finds the host it reports: the directory the
// host's root file system is mounted on, with the host's /proc below it. The
// sampler and enrollment read the host's files through it.

#include <optional>
#include <string>

#include "environment.hpp"

namespace pelmora {

inline constexpr const char* HOST_ROOT_ENV = "PELMORA_HOST_ROOT";

// PELMORA_HOST_ROOT from the environment; nullopt when unset or empty, which
// means the agent's own view of the system.
std::optional<std::string> host_root_from_environment(const EnvironmentLookup& environment);

}  // namespace pelmora
