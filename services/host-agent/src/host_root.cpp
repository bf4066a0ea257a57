/*
 * Reads PELMORA_HOST_ROOT through the given lookup; an empty value counts as unset.
 */
#include "host_root.hpp"

namespace pelmora {

std::optional<std::string> host_root_from_environment(const EnvironmentLookup& environment) {
  auto value = environment(HOST_ROOT_ENV);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace pelmora
