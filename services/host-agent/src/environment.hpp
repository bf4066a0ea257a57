#pragma once

// The process environment, the one way the agent reads it. It is read
// through a function so that tests hand the agent a fixed set of variables
// instead of changing their own process's; the real one reads the variables
// the process was started with.

#include <functional>
#include <optional>
#include <string>

namespace pelmora {

// A variable's value as text, for `name` = "HTTP_PROXY" and the like, or
// nullopt when it is not set. Text that is not UTF-8 is passed on as it is.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment of this process, read at each call.
EnvironmentLookup process_environment();

}  // namespace pelmora
