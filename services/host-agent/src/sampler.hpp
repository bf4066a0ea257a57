#pragma once

// The metrics sampler: one reading of CPU use, load, memory, swap, uptime and
// the data file systems, taken from the kernel's own files. A reading never
// fails and never logs; a source that cannot be read gives its fallback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Pure parsers and computations over the kernel's text, one per source.

// The ten counters of the aggregate "cpu " line of /proc/stat, in its order.
struct CpuCounters {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;
  std::uint64_t guest_nice = 0;

  bool operator==(const CpuCounters&) const = default;
};

// The counters of the first line of /proc/stat, or nullopt when that line does
// not begin with "cpu ". Missing or malformed numbers count as 0.
std::optional<CpuCounters> parse_proc_stat_cpu(std::string_view proc_stat);

// `read` with guest time taken out of user and nice (the kernel counts it in
// both), floored at 0, so that no tick is counted twice in the totals.
CpuCounters without_guest(const CpuCounters& read);

// Busy share in percent between two sets already passed through without_guest.
// Single precision throughout, in a fixed order of operations, so the figure
// is the same on every host; differences that would go below 0 (a CPU taken
// offline) count as 0, a total that did not grow divides by 1, and the result
// is capped at 100.
float cpu_usage(const CpuCounters& old_set, const CpuCounters& new_set);

// The /proc/meminfo figures the sampler keeps between readings, in bytes.
struct MemoryState {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t mem_available = 0;  // the available figure, read or derived
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t shmem = 0;
  std::uint64_t sreclaimable = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;

  bool operator==(const MemoryState&) const = default;
};

// Updates `state` from the text of /proc/meminfo: each of the nine known names
// whose value parses replaces its figure (KiB × 1024, saturating). When the
// text gives no MemAvailable, the available figure is derived from the others
// the way older kernels without that line estimate it. An unreadable file is
// passed as "", which keeps the previous figures and derives the available one.
void apply_meminfo(std::string_view proc_meminfo, MemoryState& state);

struct MemoryFigures {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_used = 0;
  double mem_pct = 0.0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;

  bool operator==(const MemoryFigures&) const = default;
};

// The reported memory and swap figures of `state`. Used sizes are floored at
// 0 should the kernel report more free than total.
MemoryFigures memory_figures(const MemoryState& state);

struct LoadAverages {
  double load1 = 0.0;
  double load5 = 0.0;
  double load15 = 0.0;

  bool operator==(const LoadAverages&) const = default;
};

// The three load averages of /proc/loadavg; a piece that is missing or is not
// a finite number gives 0.0, as an unreadable file does.
LoadAverages parse_loadavg(std::string_view proc_loadavg);

// Whole seconds since boot from /proc/uptime (the digits before the first
// "."), or nullopt when they do not parse.
std::optional<std::uint64_t> parse_uptime(std::string_view proc_uptime);

// The fields of one /proc/mounts line as they stand (escapes not decoded).
struct MountLine {
  std::string_view device;
  std::string_view mount_point;
  std::string_view type;

  bool operator==(const MountLine&) const = default;
};

// Every line of /proc/mounts split at runs of white space; missing fields are
// empty and fields after the third are ignored.
std::vector<MountLine> parse_mounts(std::string_view proc_mounts);

// The kernel writes a space, tab, newline and backslash in a mount point as
// \040, \011, \012 and \134; this decodes each once, left to right, so
// "\134040" stays a backslash followed by "040". Other text is kept as is.
std::string decode_mount_escapes(std::string_view mount_point);
void decode_mount_escapes(std::string_view mount_point, std::string& out);

// Whether a mount holds data worth reporting: not a pseudo, memory, network or
// read-only image file system, and not under /sys, /proc or /run (other than
// /run/media, where removable media appear). The path tests are on the text,
// so "/system" is skipped as well. `mount_point` is already decoded.
bool mount_is_reported(std::string_view device, std::string_view mount_point, std::string_view type);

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

// The entry for one mount point from its statvfs result (nullopt when the
// call failed): products saturate at 2^64 − 1, and a failed call or a file
// system without blocks is listed with zeros.
DiskUsage disk_usage(std::string mount, const std::optional<FsSize>& size);

// Replaces `disks` with one entry per reported mount point of `proc_mounts`,
// in file order, the first line of a mount point winning. statvfs is called
// only for mounts that pass the filters, again while it fails with EINTR.
void list_disks(std::string_view proc_mounts, const StatvfsFn& statvfs, std::vector<DiskUsage>& disks);

// ---------------------------------------------------------------------------
// The sampler and the seam through which it reaches the system.

// A kernel file kept open and re-read with pread from offset 0 into a buffer
// that is reused, so a reading costs a few system calls and no allocation
// once the buffer has grown to the file's size. A failed read closes the file
// and opens it once more before giving up; the next read tries again.
class KernelFile {
 public:
  explicit KernelFile(std::string path);
  ~KernelFile();
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;

  // The whole content, or nullopt when the file cannot be opened or read.
  // The view stays valid until the next read.
  std::optional<std::string_view> read();
  // At least the first line (up to and including its newline), or the whole
  // content when it has none; for files whose later lines are of no use.
  std::optional<std::string_view> read_first_line();

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string_view> read_from_start(bool first_line_only);
  bool fill(bool first_line_only, std::size_t& length);
  void close_file();

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

// Uptime in whole seconds from sysinfo(2), or nullopt when the call fails.
std::optional<std::uint64_t> system_sysinfo_uptime();

// Everything the sampler takes from outside, with the live system as the
// default, so tests can give it a fixture tree, file systems and a clock.
struct SamplerSystem {
  // Directory holding proc/stat, proc/meminfo, proc/loadavg, proc/uptime and
  // proc/mounts. Mount points found there are passed to `statvfs` as they are.
  std::string root = "/";
  StatvfsFn statvfs = system_statvfs;
  // Decides whether the CPU counters are read again (at least 200 ms apart).
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  // The uptime when /proc/uptime cannot be used.
  std::function<std::optional<std::uint64_t>()> sysinfo_uptime = system_sysinfo_uptime;
};

// Keeps the CPU counters and memory figures between readings and takes a
// reading on demand. One per `run`; it is never reset.
class MetricsSampler {
 public:
  // Reads the live system.
  MetricsSampler();
  // Takes a first memory and CPU reading (the CPU one is the average since
  // boot). Cannot fail.
  explicit MetricsSampler(SamplerSystem system);

  // One reading: CPU, memory, load averages, uptime, file systems, in that
  // order. CPU counters are read only when 200 ms or more have passed since
  // the last CPU reading; otherwise the previous usage stands. Blocks for its
  // file reads and statvfs calls. Cannot fail.
  HostMetrics read_metrics();

 private:
  void read_cpu();
  void read_memory();

  SamplerSystem system_;
  KernelFile stat_;
  KernelFile meminfo_;
  KernelFile loadavg_;
  KernelFile uptime_;
  KernelFile mounts_;

  CpuCounters cpu_counters_;
  float cpu_usage_ = 0.0f;
  std::optional<std::chrono::steady_clock::time_point> last_cpu_reading_;
  MemoryState memory_;
  std::string mount_scratch_;  // decoded mount point, reused across readings
  std::size_t last_disk_count_ = 0;
};

// Whole seconds since the Unix epoch, the fraction dropped toward the past
// (half a second before the epoch gives -1).
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// A reading stamped with the wall clock read right after it finished.
Sample make_sample(MetricsSampler& sampler);
// The same with another wall clock, for tests of whatever holds the samples.
Sample make_sample(MetricsSampler& sampler,
                   const std::function<std::chrono::system_clock::time_point()>& wall_clock);

}  // namespace pelmora
