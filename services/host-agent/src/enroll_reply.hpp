#pragma once

// The reader of the enrollment reply. It runs the JSON library's SAX parser
// and keeps the byte positions the library does not report itself; what it
// relies on of the library is pinned by its tests.

#include <map>
#include <string>
#include <string_view>

#include "state_file.hpp"

namespace pelmora {

// The reply body, read strictly: see parse_enroll_response.
struct EnrollResponse {
  std::string agent_id;
  std::string agent_token;
  std::map<std::string, ModuleConfig> modules;
  bool operator==(const EnrollResponse&) const = default;
};

// Reads the reply: one JSON object with `agent_id`, `agent_token` (strings)
// and `modules` (object of ModuleConfig objects whose intervals are integers
// in u64), only whitespace after it. Unknown members are skipped at both
// levels; a repeated known member, a wrong type or a missing member fails.
// Throws Error "error decoding response body" with the reader's explanation
// (and its line and column) as the cause.
EnrollResponse parse_enroll_response(std::string_view body);

}  // namespace pelmora
