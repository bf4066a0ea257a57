#pragma once

// Shared by the harnesses: a scratch directory in memory where there is a
// tmpfs (rewriting files on a disk file system waits for the disk on every
// run), and the state loader on a text.

#include <filesystem>
#include <string>
#include <string_view>

#include "state_file.hpp"

namespace pelmora::fuzz {

// A directory of this process, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Writes `content` to `path`, replacing it; aborts when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

// load_state on a file holding `text`.
AgentState load_state_text(std::string_view text);

}  // namespace pelmora::fuzz
