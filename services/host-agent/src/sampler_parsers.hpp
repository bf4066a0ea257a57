#pragma once

// The pieces a reading is made of, each testable on its own: pure parsers and
// computations over the text of the kernel's files. MetricsSampler
// (sampler.hpp) puts them together with the reader of those files
// (kernel_file.hpp), the list of mount points (mount_collector.hpp) and the
// statvfs calls (statvfs_runner.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sampler.hpp"

namespace pelmora {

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

// Splits one /proc/mounts line at runs of white space; missing fields are
// empty and fields after the third are ignored.
MountLine split_mount_line(std::string_view line);

// Calls `line_fn` for each line of `text`; a final newline ends the last line
// rather than starting an empty one.
template <typename LineFn>
void for_each_line(std::string_view text, LineFn&& line_fn) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line_fn(text);
      return;
    }
    line_fn(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
}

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

// The entry for one mount point from its statvfs result (nullopt when the
// call failed): products saturate at 2^64 − 1, and a failed call or a file
// system without blocks is listed with zeros.
DiskUsage disk_usage(std::string mount, const std::optional<FsSize>& size);

}  // namespace pelmora
