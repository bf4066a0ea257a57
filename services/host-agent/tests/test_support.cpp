#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace pelmora::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(std::initializer_list<std::string> unset_names) {
  for (const auto& name : unset_names) unset(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "(pipe failed)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(1);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed: " + text + ")";
  return text;
}

Sample example_sample(std::int64_t sampled_at) {
  Sample sample;
  sample.sampled_at = sampled_at;
  HostMetrics& m = sample.metrics;
  m.cpu_pct = 12.5;
  m.load1 = 0.52;
  m.load5 = 0.58;
  m.load15 = 0.59;
  m.mem_total = 800;
  m.mem_used = 200;
  m.mem_pct = 25.0;
  m.swap_total = 0;
  m.swap_used = 0;
  m.uptime_s = 600;
  m.disks = {DiskUsage{"/", 400, 100, 25.0, std::nullopt}};
  return sample;
}

std::string example_sample_json(std::int64_t sampled_at) {
  return R"({"sampled_at":)" + std::to_string(sampled_at) +
         R"(,"metrics":{"cpu_pct":12.5,"load1":0.52,"load5":0.58,"load15":0.59,)"
         R"("mem_total":800,"mem_used":200,"mem_pct":25.0,"swap_total":0,"swap_used":0,"uptime_s":600,)"
         R"("disks":[{"mount":"/","total":400,"used":100,"pct":25.0}]}})";
}

namespace {

// Opens or duplicates what `output` names onto `target`, in the child
// between fork and exec: only calls that are safe there.
bool redirect(const Output& output, int pipe_write_end, int target) {
  switch (output.kind) {
    case Output::Kind::Pipe: return ::dup2(pipe_write_end, target) >= 0;
    case Output::Kind::Descriptor: return ::dup2(output.fd, target) >= 0;
    case Output::Kind::SameAsStdout: return ::dup2(STDOUT_FILENO, target) >= 0;
    case Output::Kind::Closed: return ::close(target) == 0 || errno == EBADF;
    case Output::Kind::File: {
      const int flags = O_WRONLY | O_CREAT | (output.append ? O_APPEND : O_TRUNC);
      const int fd = ::open(output.path.c_str(), flags, 0600);
      if (fd < 0 || ::dup2(fd, target) < 0) return false;
      if (fd != target) ::close(fd);
      return true;
    }
  }
  return false;
}

// Runs in the child: false when a preparation failed.
bool prepare_child(const SpawnOptions& options, const int out_pipe[2], const int err_pipe[2]) {
  if (options.stdin_closed) {
    if (::close(STDIN_FILENO) != 0 && errno != EBADF) return false;
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) return false;
  }
  if (!redirect(options.out, out_pipe[1], STDOUT_FILENO)) return false;
  if (!redirect(options.err, err_pipe[1], STDERR_FILENO)) return false;
  if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) return false;
  if (options.cwd && ::chdir(options.cwd->c_str()) != 0) return false;
  if (options.file_size_limit) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = *options.file_size_limit;
    if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  return true;
}

void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// The built program as another user can start it. The build tree may lie
// where only its owner gets in (a clone in root's home, mode 0700), so that
// user runs a copy in a directory everyone may enter, made once per process
// and removed at its end.
const std::string& program_for_other_users() {
  static const TempDir dir;
  static const std::string program = [] {
    const auto copy = dir / "pelmora-agent";
    std::filesystem::copy_file(PELMORA_AGENT_BIN, copy);
    const auto everyone = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec;
    std::filesystem::permissions(dir.path(), everyone);
    std::filesystem::permissions(copy, everyone);
    return copy.string();
  }();
  return program;
}

}  // namespace

SpawnedAgent spawn_agent(const std::vector<std::string>& args, const SpawnOptions& options) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const bool out_piped = options.out.kind == Output::Kind::Pipe;
  const bool err_piped = options.err.kind == Output::Kind::Pipe;
  if ((out_piped && ::pipe2(out_pipe, O_CLOEXEC) != 0) || (err_piped && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int error = errno;
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  if (out_piped && options.pipe_size) ::fcntl(out_pipe[0], F_SETPIPE_SZ, *options.pipe_size);
  std::vector<std::string> argv_text{options.uid ? program_for_other_users()
                                                 : std::string(PELMORA_AGENT_BIN)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  bool has_path = false;
  for (const auto& [name, value] : options.env) {
    env_text.push_back(name + "=" + value);
    has_path = has_path || name == "PATH";
  }
  if (!has_path) env_text.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // Sanitizer settings of the test run reach the agent too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value && options.env.find(name) == options.env.end())
      env_text.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    if (!prepare_child(options, out_pipe, err_pipe)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out_piped) ::close(out_pipe[1]);
  if (err_piped) ::close(err_pipe[1]);
  return {pid, out_pipe[0], err_pipe[0]};
}

namespace {

// Reads what is available from the two pipes for up to `timeout_ms`; returns
// false once both are closed.
bool read_some(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (out_fd < 0 && err_fd < 0) return false;
  const int ready = ::poll(fds, 2, timeout_ms);
  if (ready <= 0) return true;
  char buffer[65536];
  int* fd_refs[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      *fd_refs[i] = -1;
    }
  }
  return out_fd >= 0 || err_fd >= 0;
}

void fill_status(RunResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

RunResult run_agent_with(const std::vector<std::string>& args, const SpawnOptions& options,
                         std::chrono::milliseconds limit) {
  auto child = spawn_agent(args, options);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (read_some(child.out, child.err, result.out, result.err, 50)) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  fill_status(result, status);
  return result;
}

RunResult run_agent(const std::vector<std::string>& args, const Env& env, std::chrono::milliseconds limit,
                    const std::optional<std::filesystem::path>& cwd) {
  return run_agent_with(args, SpawnOptions{.env = env, .cwd = cwd}, limit);
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const Env& env) {
  const SpawnedAgent child = spawn_agent(args, SpawnOptions{.env = env});
  pid_ = child.pid;
  out_fd_ = child.out;
  err_fd_ = child.err;
}

AgentProcess::~AgentProcess() {
  if (!exited_) stop(SIGKILL);
}

void AgentProcess::drain(int timeout_ms) { read_some(out_fd_, err_fd_, out_, err_, timeout_ms); }

std::string AgentProcess::wait_for_output(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out_) && std::chrono::steady_clock::now() < deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) break;
    drain(50);
  }
  return out_;
}

RunResult AgentProcess::stop(int sig) {
  RunResult result;
  if (!exited_) {
    ::kill(pid_, sig);
    while (read_some(out_fd_, err_fd_, out_, err_, 100)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    fill_status(result, status);
  }
  result.out = out_;
  result.err = err_;
  return result;
}

}  // namespace pelmora::test
