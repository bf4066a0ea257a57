#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pelmora {

// The `enroll` command: trades the token for identity, credential and
// manifest and saves them as the state. Throws Error on failure.
asio::awaitable<void> enroll_agent(std::string token, std::string server,
                                   std::vector<std::pair<std::string, std::string>> labels,
                                   std::filesystem::path state_path);

}  // namespace pelmora
