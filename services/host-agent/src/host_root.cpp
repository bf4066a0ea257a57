#include "host_root.hpp"

#include <cstdlib>

namespace pelmora {

std::optional<std::string> host_root_from_environment() {
  const char* value = std::getenv(HOST_ROOT_ENV);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace pelmora
