#pragma once

#include <filesystem>
#include <string>

namespace pelmora {

// The report of `status`: the not-enrolled line when the state cannot be
// loaded, else the six lines of the enrolled host.
std::string status_report(const std::filesystem::path& state_path);

// Prints the report to standard output, after the log lines queued before it.
// Throws Error with the system's error when the report cannot be written
// (`status > /dev/full`); a state that cannot be loaded is no failure but the
// not-enrolled report.
void show_status(const std::filesystem::path& state_path);

}  // namespace pelmora
