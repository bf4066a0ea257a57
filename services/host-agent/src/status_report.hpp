#pragma once

#include <filesystem>
#include <string>

namespace pelmora {

// The report of `status`: the not-enrolled line when the state cannot be
// loaded, else the six lines of the enrolled host.
std::string status_report(const std::filesystem::path& state_path);

// Prints the report to standard output. Never fails.
void show_status(const std::filesystem::path& state_path);

}  // namespace pelmora
