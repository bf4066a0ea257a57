#pragma once

// The metrics sampler: one reading of CPU use, load, memory, swap, uptime and
// the data file systems, taken from the kernel's own files. A reading never
// fails and never logs; a source that cannot be read gives its fallback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statvfs_runner.hpp"

namespace pelmora {

// One file system's figures; sizes in bytes.
struct DiskUsage {
  std::string mount;
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // total minus the space unprivileged users may still use
  double pct = 0.0;
  std::optional<double> inodes_pct;  // never set by the sampler, so never written

  bool operator==(const DiskUsage&) const = default;
};

// The figures of one reading; sizes in bytes.
struct HostMetrics {
  double cpu_pct = 0.0;  // a single-precision figure widened, so it keeps float digits
  std::optional<double> load1;
  std::optional<double> load5;
  std::optional<double> load15;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_used = 0;
  double mem_pct = 0.0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t uptime_s = 0;
  std::vector<DiskUsage> disks;  // in /proc/mounts order

  bool operator==(const HostMetrics&) const = default;
};

// One timed reading: the unit the run loop buffers and the push sends.
struct Sample {
  std::int64_t sampled_at = 0;  // whole seconds since the Unix epoch, UTC
  HostMetrics metrics;

  bool operator==(const Sample&) const = default;
};

// ---------------------------------------------------------------------------
// The sampler and the seam through which it reaches the system.

// Uptime in whole seconds from sysinfo(2), or nullopt when the call fails.
std::optional<std::uint64_t> system_sysinfo_uptime();

// How long a reading waits for its statvfs calls. A file system that has not
// answered by then (a FUSE daemon that hangs, a network file system whose
// server is gone) is listed with zeros, and is not asked again until that
// call has returned.
constexpr std::chrono::milliseconds STATVFS_TIME_LIMIT{3000};

// Everything the sampler takes from outside, with the live system as the
// default, so tests can give it a fixture tree, file systems and a clock.
// An empty function stands for the real one.
struct SamplerSystem {
  // Directory holding proc/stat, proc/meminfo, proc/loadavg, proc/uptime and
  // the mount table `mounts_file`.
  std::string root = "/";
  std::string mounts_file = "proc/mounts";
  // Put before each mount point given to `statvfs`; the reported mount point
  // stays as the table has it. Empty: the mount points as they are.
  std::string statvfs_prefix;
  // Called on worker threads, never on the thread that takes the reading; a
  // call that hangs keeps its thread, and the function must stay callable as
  // long as such a call may still return.
  StatvfsFn statvfs = system_statvfs;
  std::chrono::milliseconds statvfs_time_limit = STATVFS_TIME_LIMIT;
  // Decides whether the CPU counters are read again (at least 200 ms apart),
  // and when the statvfs time limit has passed; read on the reading's thread.
  MonotonicClockFn monotonic_now = [] { return std::chrono::steady_clock::now(); };
  // The uptime when /proc/uptime cannot be used.
  std::function<std::optional<std::uint64_t>()> sysinfo_uptime = system_sysinfo_uptime;
};

// The live system seen through `host_root` (see host_root.hpp): the kernel files under it, the
// mount table of the host's init (its /proc/1/mounts, since /proc/mounts
// would be the agent's own mount namespace) and statvfs below it. Unset or
// empty: the system as the agent's own mount namespace shows it.
SamplerSystem host_sampler_system(const std::optional<std::string>& host_root);
// Keeps the CPU counters and memory figures between readings and takes a
// reading on demand. One per `run`; it is never reset.
class MetricsSampler {
 public:
  // Reads the live system.
  MetricsSampler();
  // Takes a first memory and CPU reading (the CPU one is the average since
  // boot). Cannot fail.
  explicit MetricsSampler(SamplerSystem system);
  ~MetricsSampler();
  MetricsSampler(MetricsSampler&&) noexcept;
  MetricsSampler& operator=(MetricsSampler&&) noexcept;

  // One reading: CPU, memory, load averages, uptime, file systems, in that
  // order. CPU counters are read only when 200 ms or more have passed since
  // the last CPU reading; otherwise the previous usage stands. Blocks for its
  // file reads, and for its statvfs calls up to the system's time limit.
  // Cannot fail.
  HostMetrics read_metrics();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whole seconds since the Unix epoch, the fraction dropped toward the past
// (half a second before the epoch gives -1).
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace pelmora
