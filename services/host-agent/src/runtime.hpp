#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace pelmora {

// Makes standard input, output and error valid (a closed one is reopened on
// /dev/null, so no later open() lands on descriptor 0-2) and ignores SIGPIPE
// and SIGXFSZ, so writing to a closed pipe fails with EPIPE and writing past
// a file-size limit with EFBIG instead of killing the process.
void prepare_process();

// Keeps the heap from growing with the number of threads: every thread
// allocates from the one main arena (glibc otherwise gives each busy thread
// an arena of its own, and keeps what is freed there), and a block of
// MMAP_THRESHOLD_BYTES or more (a push body of many samples) gets a mapping
// of its own that goes back to the system when it is freed, instead of
// raising the threshold and staying in the heap. Call before any thread starts.
inline constexpr int MMAP_THRESHOLD_BYTES = 128 * 1024;
void tune_allocator();

// Processors this process may use: the CPU affinity mask, lowered by a cgroup
// CPU quota (v2 cpu.max or v1 CFS), never less than one. `cgroup_root` is a
// seam for tests; the real one is /sys/fs/cgroup with the process's own cgroup
// read from /proc/self/cgroup.
std::size_t available_parallelism();
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root);

// The multi-threaded runtime: one worker thread per available processor, all
// running one Asio I/O context. The main thread blocks in `block_on` until the
// main task ends.
//
// The context is told that one thread at a time does the work (Asio's
// concurrency hint 1), and that is so: the agent runs one sequential task.
// A worker then runs what its own handlers post and what its poll of the
// descriptors and timers finds, without waking another worker to take over
// the poll each time; the other workers sleep and cost nothing. Work posted
// from outside the workers (the main thread, any other thread) still wakes an
// idle one. Without the hint the cost of each interval grows with the number
// of processors: every timer expiry and completion moves between threads.
class Runtime {
 public:
  // Aborts the process with "Failed building the Runtime" and the reason when
  // the pool cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();

  // Runs `task` on the workers and waits for it; its exception is rethrown here.
  int block_on(asio::awaitable<int> task);

  std::size_t worker_count() const { return workers_.size(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace pelmora
