// The enrollment reply reader on any body. What it accepts is valid JSON to
// a second, independent reader, with the same members; and, saved as the
// state, it loads back equal (an interval beyond TOML's 64-bit signed
// integers cannot be saved: the serialiser's error). What it refuses fails
// with "error decoding response body" and the reader's explanation beneath.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "enroll.hpp"
#include "error.hpp"
#include "state_file.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void fail(std::string_view body, const std::string& what) {
  std::fprintf(stderr, "body %s\n%s\n", std::string(body).c_str(), what.c_str());
  std::abort();
}

void check_accepted(std::string_view body, const pelmora::EnrollResponse& reply) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& error) {
    fail(body, std::string("accepted, but not JSON: ") + error.what());
  }
  if (document.at("agent_id") != reply.agent_id || document.at("agent_token") != reply.agent_token)
    fail(body, "agent_id or agent_token differ from the second reader's");
  const json& modules = document.at("modules");
  if (modules.size() != reply.modules.size()) fail(body, "a different number of modules");
  for (const auto& [name, module] : reply.modules) {
    const json& entry = modules.at(name);
    if (entry.at("ingest_url") != module.ingest_url ||
        entry.at("sample_interval_s").get<std::uint64_t>() != module.sample_interval_s ||
        entry.at("push_interval_s").get<std::uint64_t>() != module.push_interval_s)
      fail(body, "module " + name + " differs from the second reader's");
  }

  const pelmora::AgentState state{"https://api.test", reply.agent_id, reply.agent_token, reply.modules};
  bool fits = true;
  for (const auto& [name, module] : reply.modules) {
    for (const std::uint64_t interval : {module.sample_interval_s, module.push_interval_s})
      fits = fits && interval <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  std::string text;
  try {
    text = pelmora::serialize_state(state);
  } catch (const pelmora::Error& error) {
    if (fits || error.message() != "out-of-range value for i64 type")
      fail(body, "accepted, but cannot be saved: " + error.message());
    return;
  }
  if (!fits) fail(body, "an interval beyond TOML integers was saved:\n" + text);
  pelmora::AgentState loaded;
  try {
    loaded = pelmora::parse_state(text);
  } catch (const pelmora::Error& error) {
    fail(body, "saved state does not load: " + error.message() + "\n" + text);
  }
  if (loaded != state) fail(body, "saved state loads back different:\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  pelmora::EnrollResponse reply;
  try {
    reply = pelmora::parse_enroll_response(body);
  } catch (const pelmora::Error& error) {
    if (error.message() != "error decoding response body" || error.causes().empty())
      fail(body, "refused with \"" + error.message() + "\"");
    return 0;
  }
  check_accepted(body, reply);
  return 0;
}
