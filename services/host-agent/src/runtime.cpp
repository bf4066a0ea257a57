#include "runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "file_io.hpp"

namespace pelmora {

namespace {

std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Quota divided by period, rounded up, at least one.
std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<std::size_t>(cpus < 1 ? 1 : cpus);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) must fail the write with EFBIG, which the
  // save reports and cleans up after, rather than kill the process halfway
  // through a save and leave its temporary file with the credential behind.
  ::signal(SIGXFSZ, SIG_IGN);
}

void tune_allocator() {
  // The agent runs one sequential task, so threads never contend for the
  // one arena; a refused setting leaves glibc's default, which only costs memory.
  static_cast<void>(::mallopt(M_ARENA_MAX, 1));
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES));
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root) {
  const auto membership = read_optional_file(proc_self_cgroup);
  if (!membership) return std::nullopt;
  std::istringstream lines(*membership);
  std::string line;
  std::optional<std::size_t> limit;
  auto lower = [&](std::optional<std::size_t> found) {
    if (found && (!limit || *found < *limit)) limit = found;
  };
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string relative = line.substr(second + 1);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (controllers.empty()) {
      // cgroup v2: "max 100000" or "200000 100000", checked up the hierarchy.
      std::filesystem::path dir = cgroup_root / relative;
      while (true) {
        if (auto text = read_optional_file(dir / "cpu.max")) {
          std::istringstream fields(*text);
          std::string quota, period;
          fields >> quota >> period;
          if (quota != "max") {
            const auto q = parse_number(quota), p = parse_number(period);
            if (q && p) lower(quota_cpus(*q, *p));
          }
        }
        if (dir == cgroup_root || !dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
        if (dir.native().size() < cgroup_root.native().size()) break;
      }
    } else if (controllers.find("cpu") != std::string::npos) {
      // cgroup v1 CFS: cpu.cfs_quota_us is -1 when unlimited.
      for (const char* mount : {"cpu,cpuacct", "cpu", "cpuacct,cpu"}) {
        const auto dir = cgroup_root / mount / relative;
        const auto quota = read_optional_file(dir / "cpu.cfs_quota_us");
        const auto period = read_optional_file(dir / "cpu.cfs_period_us");
        if (!quota || !period) continue;
        const auto q = parse_number(*quota), p = parse_number(*period);
        if (q && p) lower(quota_cpus(*q, *p));
        break;
      }
    }
  }
  return limit;
}

std::size_t available_parallelism() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const auto quota = cgroup_cpu_limit("/proc/self/cgroup", "/sys/fs/cgroup")) {
    if (*quota < cpus || cpus == 0) cpus = *quota;
  }
  return cpus == 0 ? 1 : cpus;
}

Runtime::Runtime() : context_(1), keep_running_(asio::make_work_guard(context_)) {
  try {
    const std::size_t count = available_parallelism();
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      workers_.emplace_back([this] {
        // A handler's exception ends the process, as it would on an Asio pool.
        try {
          context_.run();
        } catch (...) {
          std::terminate();
        }
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
}

Runtime::~Runtime() {
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

int Runtime::block_on(asio::awaitable<int> task) {
  auto result = asio::co_spawn(context_.get_executor(), std::move(task), asio::use_future);
  return result.get();
}

}  // namespace pelmora
