#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace pelmora {

// Makes standard input, output and error valid (a closed one is reopened on
// /dev/null, so no later open() lands on descriptor 0-2) and ignores SIGPIPE
// and SIGXFSZ, so writing to a closed pipe fails with EPIPE and writing past
// a file-size limit with EFBIG instead of killing the process.
void prepare_process();

// Processors this process may use: the CPU affinity mask, lowered by a cgroup
// CPU quota (v2 cpu.max or v1 CFS), never less than one. `cgroup_root` is a
// seam for tests; the real one is /sys/fs/cgroup with the process's own cgroup
// read from /proc/self/cgroup.
std::size_t available_parallelism();
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root);

// The multi-threaded runtime: an Asio thread pool with one worker per available
// processor. The main thread blocks in `block_on` until the main task ends.
class Runtime {
 public:
  // Aborts the process with "Failed building the Runtime" and the reason when
  // the pool cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();

  // Runs `task` on the pool and waits for it; its exception is rethrown here.
  int block_on(asio::awaitable<int> task);

 private:
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace pelmora
