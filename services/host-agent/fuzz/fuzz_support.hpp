#pragma once

// Shared by the harnesses: a scratch directory in memory where there is a
// tmpfs (rewriting files on a disk file system waits for the disk on every
// run).

#include <filesystem>
#include <string_view>

namespace pelmora::fuzz {

// A directory of this process, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Writes `content` to `path`, replacing it; aborts when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace pelmora::fuzz
