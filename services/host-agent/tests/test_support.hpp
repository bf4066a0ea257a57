#pragma once

// Helpers shared by the tests:
//  - TempDir: a fresh directory removed with everything in it at scope end.
//  - spawn_agent: starts the built pelmora-agent with arguments, a controlled
//    environment and its standard streams where the test wants them.
//  - run_agent: runs it to the end and captures stdout, stderr and the exit
//    status.
//  - AgentProcess: the same in the background, for `run`, with its stdout read
//    as it arrives and a kill at the end.
//  - write_file / read_file: small file helpers.
//  - ScopedEnv: environment variables of the test process changed for one
//    scope and restored afterwards.
//  - in_child: a body run in a forked child, for tests that change the
//    user or the limits.
//  - example_sample / example_sample_json: a Sample with small invented
//    figures and its exact JSON form.
// The loopback HTTP servers are in loopback.hpp.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sampler.hpp"

namespace pelmora::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Sets and unsets variables of this process; the destructor restores each one
// to what it was before the first change, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::string> unset_names);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
// Runs `body` in a forked child and returns the text it produced, so a test
// can change its user or its limits without touching the test process.
std::string in_child(const std::function<std::string()>& body);

// One sample with small invented figures (one disk, "/"), and its exact JSON
// form.
Sample example_sample(std::int64_t sampled_at = 900);
std::string example_sample_json(std::int64_t sampled_at = 900);

// The environment the agent sees: only the variables given here, plus PATH,
// so tests never depend on the caller's PELMORA_* or proxy variables.
using Env = std::map<std::string, std::string>;

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Where one standard stream of a spawned agent goes.
struct Output {
  enum class Kind { Pipe, File, Descriptor, SameAsStdout, Closed };
  Kind kind = Kind::Pipe;
  std::filesystem::path path;  // File: created 0600 if missing, truncated unless `append`
  bool append = false;
  int fd = -1;  // Descriptor: one of the test's, which stays open in the test

  // A pipe the test reads.
  static Output pipe() { return {}; }
  // A file or device, such as "/dev/null" or "/dev/full".
  static Output file(std::filesystem::path path, bool append = false) {
    return {Kind::File, std::move(path), append, -1};
  }
  static Output descriptor(int fd) { return {Kind::Descriptor, {}, false, fd}; }
  // Standard error only: wherever standard output goes, as one stream.
  static Output same_as_stdout() { return {Kind::SameAsStdout, {}, false, -1}; }
  // No stream at all: the agent starts with the descriptor closed.
  static Output closed() { return {Kind::Closed, {}, false, -1}; }
};

// How the agent is started. Standard input is /dev/null unless closed.
struct SpawnOptions {
  Env env{};                   // the variables it sees (see Env)
  std::optional<uid_t> uid{};  // from root: this user, and the group of the same number, running
                               // a copy of the program that every user can reach
  std::optional<std::filesystem::path> cwd{};
  Output out = Output::pipe();
  Output err = Output::pipe();
  std::optional<int> pipe_size{};           // bytes of the standard output pipe (F_SETPIPE_SZ)
  std::optional<rlim_t> file_size_limit{};  // RLIMIT_FSIZE, with SIGXFSZ at its default action
  bool stdin_closed = false;
};

// A started agent: its process and the read ends of its streams that are
// pipes (-1 for the others), which the caller closes.
struct SpawnedAgent {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the built agent. Throws std::system_error when it cannot be
// started; when a preparation in the child fails (user, directory, limit, an
// output) the child ends with status 126 before running the agent.
SpawnedAgent spawn_agent(const std::vector<std::string>& args, const SpawnOptions& options = {});

// Runs the agent to completion (killed after `limit`), reading the streams
// that are pipes until the agent has closed them.
RunResult run_agent_with(const std::vector<std::string>& args, const SpawnOptions& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same with both streams on pipes.
RunResult run_agent(const std::vector<std::string>& args, const Env& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The agent running in the background; killed (SIGKILL) on destruction.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const Env& env = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads stdout until `done(output so far)` holds or `limit` passes; returns
  // the output so far either way.
  std::string wait_for_output(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit);
  // Sends `sig`, waits for the exit and returns everything captured.
  RunResult stop(int sig);

 private:
  void drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
};

}  // namespace pelmora::test
