#include "enroll.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file_io.hpp"
#include "host_root.hpp"
#include "http_client.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "run_command.hpp"
#include "state_file.hpp"
#include "utf8.hpp"

namespace pelmora {

const std::string_view AGENT_VERSION = PELMORA_VERSION;
const std::string_view ENROLL_OS = "linux";

// The processor architecture the compiler targets, decided at build time so
// a 32-bit build on a 64-bit kernel still reports what it runs as.
const std::string_view ENROLL_ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loongarch64";
#elif defined(__mips64)
    "mips64";
#elif defined(__mips__)
    "mips";
#else
#error "unknown target architecture: add its name here"
#endif

namespace {

constexpr std::string_view UNKNOWN = "unknown";

// The whole file, or nullopt when it cannot be read or is not UTF-8 text.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_optional_file(path);
  if (text && !valid_utf8(*text)) return std::nullopt;
  return text;
}

// `key` from os-release, else `fallback_key` from lsb-release.
std::optional<std::string> release_value(const std::optional<std::string>& os_release, std::string_view key,
                                         const std::optional<std::string>& lsb_release,
                                         std::string_view fallback_key) {
  if (os_release) {
    if (auto value = find_release_value(*os_release, key)) return value;
  }
  if (lsb_release) return find_release_value(*lsb_release, fallback_key);
  return std::nullopt;
}

}  // namespace

bool has_enroll_token_prefix(std::string_view token) { return token.starts_with(ENROLL_TOKEN_PREFIX); }

std::string read_host_name() {
  long max_length = ::sysconf(_SC_HOST_NAME_MAX);
  if (max_length <= 0) max_length = 255;
  // One byte more than the longest name, so a name of maximal length still
  // ends in a zero byte.
  std::string buffer(static_cast<std::size_t>(max_length) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::string(UNKNOWN);
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  if (!valid_utf8(buffer)) return std::string(UNKNOWN);
  return buffer;
}

std::optional<std::string> find_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    std::string value;
    for (const char c : line.substr(key.size())) {
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

std::string describe_platform(const std::filesystem::path& root) {
  const auto os_release = read_text_file(root / "etc/os-release");
  const auto lsb_release = read_text_file(root / "etc/lsb-release");
  const auto name = release_value(os_release, "NAME=", lsb_release, "DISTRIB_ID=");
  const auto version = release_value(os_release, "VERSION_ID=", lsb_release, "DISTRIB_RELEASE=");
  std::string out = "Linux";
  if (version) {
    out += fmt::format(" ({} {})", name ? *name : UNKNOWN, *version);
  } else if (name) {
    out += fmt::format(" ({})", *name);
  }
  return out;
}

std::map<std::string, std::string> labels_map(const Labels& labels) {
  // std::string compares as unsigned bytes, so the map's order is byte-wise;
  // assigning in command-line order lets the last pair for a key win.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) out.insert_or_assign(key, value);
  return out;
}

std::string trim_trailing_slashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

EnrollRequest build_enroll_request(std::string token, const Labels& labels,
                                   const std::filesystem::path& root) {
  EnrollRequest request;
  request.enroll_token = std::move(token);
  request.hostname = read_host_name();
  request.platform = describe_platform(root);
  request.os = std::string(ENROLL_OS);
  request.arch = std::string(ENROLL_ARCH);
  request.agent_version = std::string(AGENT_VERSION);
  request.labels = labels_map(labels);
  return request;
}

std::string serialize_enroll_request(const EnrollRequest& request) {
  JsonWriter writer;
  writer.begin_object();
  writer.string_member("enroll_token", request.enroll_token);
  writer.string_member("hostname", request.hostname);
  writer.string_member("os", request.os);
  writer.string_member("arch", request.arch);
  if (request.platform) writer.string_member("platform", *request.platform);
  writer.string_member("agent_version", request.agent_version);
  if (!request.labels.empty()) {
    writer.key("labels");
    writer.begin_object();
    for (const auto& [key, value] : request.labels) writer.string_member(key, value);
    writer.end_object();
  }
  if (request.ed25519_public_key) writer.string_member("ed25519_public_key", *request.ed25519_public_key);
  writer.end_object();
  return writer.take();
}

asio::awaitable<void> enroll_agent(std::string token, std::string server,
                                   std::vector<std::pair<std::string, std::string>> labels,
                                   std::filesystem::path state_path, EnvironmentLookup environment) {
  if (!has_enroll_token_prefix(token)) {
    throw Error(fmt::format("Token sieht nicht wie ein Enrollment-Token aus (erwartet Präfix `{}`).",
                            ENROLL_TOKEN_PREFIX));
  }
  const EnrollRequest request =
      build_enroll_request(std::move(token), labels, host_root_from_environment(environment).value_or("/"));
  const std::string base = trim_trailing_slashes(server);
  const std::string url = fmt::format("{}{}", base, ENROLL_PATH);

  auto client = build_http_client(co_await asio::this_coro::executor, environment);
  // The one-time token is spent once the server has the request: find out
  // first that the state can be written (directories, permission, space for
  // the temporary file), so a failure leaves the token usable.
  PreparedSave save(state_path);
  // Only a 2xx body is read, under the bound; any other is dropped unread, so
  // an error page of any size still reports its status.
  const HttpResponse response = co_await client->post_json(
      url, {}, serialize_enroll_request(request),
      BodyPolicy{.read = true, .max_bytes = ENROLL_MAX_REPLY_BYTES, .success_only = true});
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("Enroll fehlgeschlagen: HTTP {}", status_text(response.status)));
  }
  EnrollResponse reply = parse_enroll_response(response.body);

  const std::size_t module_count = reply.modules.size();
  AgentState state{.server = base,
                   .agent_id = std::move(reply.agent_id),
                   .agent_token = std::move(reply.agent_token),
                   .modules = std::move(reply.modules)};
  save.commit(state);

  // The id is the server's text and the path the operator's: both are shown
  // as `status` shows them, so neither can colour the terminal or split the line.
  const std::string line =
      fmt::format("✓ Agent registriert: {} ({} Modul/e). State: {}\n", escape_control(state.agent_id),
                  module_count, escape_control(display_path(state_path)));
  flush_logging();
  write_stdout(line);
}

bool keep_existing_enrollment(const std::filesystem::path& state_path) {
  std::error_code error;
  if (std::filesystem::symlink_status(state_path, error).type() == std::filesystem::file_type::not_found)
    return false;
  RunState existing;
  try {
    existing = load_run_state(state_path);
  } catch (const Error& refused) {
    throw Error::wrap(fmt::format("Agent-State {} ist vorhanden, aber unbrauchbar — mit --once nicht ersetzt "
                                  "(ohne --once neu registrieren oder die Datei entfernen)",
                                  escape_control(display_path(state_path))),
                      refused);
  }
  const std::string line =
      fmt::format("✓ Agent bereits registriert: {} ({} Modul/e). State: {} — nichts zu tun.\n",
                  escape_control(existing.state.agent_id), existing.state.modules.size(),
                  escape_control(display_path(state_path)));
  flush_logging();
  write_stdout(line);
  return true;
}

}  // namespace pelmora
