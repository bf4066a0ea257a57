#pragma once

// The `run` command: the state file, the HTTP client and the signals around
// the run loop.

#include <asio/awaitable.hpp>
#include <filesystem>

namespace pelmora {

// Loads the state, samples and pushes until SIGTERM or SIGINT, makes its last
// push and returns the signal's number, which the caller raises again once
// the process is ready to end, so the process ends as the signal would have
// ended it. Throws Error when start-up fails: the state file cannot be loaded,
// the manifest has no "monitoring" module, or the HTTP client cannot be built.
asio::awaitable<int> run_daemon(std::filesystem::path state_path);

}  // namespace pelmora
