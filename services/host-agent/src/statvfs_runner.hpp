#pragma once

// statvfs(3) behind a seam, and the runner that makes a reading's statvfs
// calls on worker threads so that a file system that never answers (a FUSE
// daemon that hangs, a network file system whose server is gone) holds up
// only its own entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelmora {

// What statvfs says about a file system. Only f_bsize is kept as the block
// size: the figures are f_bsize × f_blocks and f_bsize × f_bavail.
struct FsSize {
  std::uint64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bavail = 0;
};

// statvfs on `path`, filling `out`: 0 on success, else the errno value. A
// function so that tests can stand in for the kernel's file systems.
using StatvfsFn = std::function<int(const char* path, FsSize& out)>;

// The real statvfs(3).
int system_statvfs(const char* path, FsSize& out);

// `statvfs` on `path`, called again while it fails with EINTR.
int statvfs_until_answer(const StatvfsFn& statvfs, const char* path, FsSize& size);

// A monotonic clock, so that tests can let time limits pass without waiting.
using MonotonicClockFn = std::function<std::chrono::steady_clock::time_point()>;

// Makes statvfs calls on a small fixed pool of worker threads and waits for
// them up to a time limit read from `clock`.
//
// One worker makes every call while they answer; another is started (up to
// MAX_WORKERS, none of which ends before the runner) when the calls of a
// reading have made no progress for STALL while some wait to be made. When
// the time limit passes, the calls not answered count as failed. A path whose
// call is still running (a stuck mount) is not asked again until that call
// has returned. The clock is read only once a reading has waited STALL, so a
// reading whose calls all answer at once never reads it.
class StatvfsRunner {
 public:
  static constexpr std::chrono::milliseconds STALL{100};
  static constexpr std::size_t MAX_WORKERS = 16;

  // `statvfs` is called on the workers and must stay callable as long as a
  // call may still return: the workers hold a copy of it.
  StatvfsRunner(StatvfsFn statvfs, std::chrono::milliseconds limit, MonotonicClockFn clock);
  ~StatvfsRunner();
  StatvfsRunner(const StatvfsRunner&) = delete;
  StatvfsRunner& operator=(const StatvfsRunner&) = delete;

  // answers[i] receives the figures of paths[i], or nullopt when its call
  // failed, did not answer in time, or was not made.
  void query(std::span<const std::string> paths, std::vector<std::optional<FsSize>>& answers);

 private:
  struct Pool;
  void wake_one_more(std::unique_lock<std::mutex>& lock);
  void wait_for_answers(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Pool> pool_;  // shared with the workers, which may outlive the runner
  std::chrono::milliseconds limit_;
  MonotonicClockFn clock_;
};

}  // namespace pelmora
