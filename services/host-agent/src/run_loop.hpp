#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>

namespace pelmora {

// The `run` command: samples and pushes forever. Returns (throws Error) only
// when start-up fails.
asio::awaitable<void> run_daemon(std::filesystem::path state_path);

}  // namespace pelmora
