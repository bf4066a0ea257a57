/*
 * Takes one host reading from kernel files under a configurable root. MetricsSampler keeps its
 * state behind a pointer: the seam, one KernelFile per source, the previous CPU counters and
 * memory figures, and the mount collector with its statvfs runner. read_metrics reads CPU, memory,
 * load, uptime and disks in turn, each falling back to zeros or absent values when its source
 * cannot be used. The constructor reads memory and CPU once, so later readings have earlier
 * figures to build on. The parsing and arithmetic come from the sampler_parsers functions.
 */
#include "sampler.hpp"

#include <sys/sysinfo.h>

#include <span>
#include <utility>

#include "kernel_file.hpp"
#include "mount_collector.hpp"
#include "sampler_parsers.hpp"

namespace pelmora {

namespace {

// A read_cpu call sooner than this after the last one returns without reading, so cpu_usage keeps
// its previous value.
constexpr std::chrono::milliseconds CPU_MIN_INTERVAL{200};

// An empty root counts as "/", and a slash is added only when missing. Root "/host" with
// "proc/stat" gives "/host/proc/stat"; root "/" gives "/proc/stat".
std::string join_root(const std::string& root, std::string_view relative) {
  std::string path = root.empty() ? std::string("/") : root;
  if (path.back() != '/') path += '/';
  path += relative;
  return path;
}

}  // namespace

std::optional<std::uint64_t> system_sysinfo_uptime() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return std::nullopt;
  // A negative uptime is clamped to zero before the cast, so it cannot wrap to a huge unsigned
  // value.
  return info.uptime < 0 ? 0 : static_cast<std::uint64_t>(info.uptime);
}

// ---------------------------------------------------------------------------
// The sampler

namespace {

// The seam with every empty function replaced by the real one.
SamplerSystem with_real_defaults(SamplerSystem system) {
  if (!system.statvfs) system.statvfs = system_statvfs;
  if (!system.monotonic_now) system.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!system.sysinfo_uptime) system.sysinfo_uptime = system_sysinfo_uptime;
  return system;
}

}  // namespace

struct MetricsSampler::State {
  explicit State(SamplerSystem given)
      : system(with_real_defaults(std::move(given))),
        stat(join_root(system.root, "proc/stat")),
        meminfo(join_root(system.root, "proc/meminfo")),
        loadavg(join_root(system.root, "proc/loadavg")),
        uptime(join_root(system.root, "proc/uptime")),
        mounts(join_root(system.root, system.mounts_file)),
        statvfs(system.statvfs, system.statvfs_time_limit, system.monotonic_now) {}

  void read_cpu();
  void read_memory();
  void read_disks(std::vector<DiskUsage>& disks);

  // Declared before the files and the runner because their initializers read root, mounts_file and
  // the statvfs settings from this member after with_real_defaults has filled it. Listed below
  // them, it would be read before it is built.
  SamplerSystem system;
  KernelFile stat;
  KernelFile meminfo;
  KernelFile loadavg;
  KernelFile uptime;
  KernelFile mounts;

  CpuCounters cpu_counters;
  float cpu_usage = 0.0f;
  // Empty until the first read_cpu, so the constructor's read is never skipped by the 200 ms
  // check.
  std::optional<std::chrono::steady_clock::time_point> last_cpu_reading;
  MemoryState memory;

  MountCollector collector;
  std::vector<std::string> statvfs_paths;
  // Kept between readings and reused; entry i of the paths and answers belongs to disk i of the
  // current reading.
  std::vector<std::optional<FsSize>> statvfs_answers;
  StatvfsRunner statvfs;
  std::size_t last_disk_count = 0;
};

SamplerSystem host_sampler_system(const std::optional<std::string>& host_root) {
  SamplerSystem system;
  // No host root, or an empty one, keeps every default: root "/", proc/mounts and no statvfs
  // prefix.
  if (!host_root || host_root->empty()) return system;
  system.root = *host_root;
  system.mounts_file = "proc/1/mounts";
  // Mount points begin with "/", so "/host/" and "/host" both give "/host/data".
  std::string_view prefix = *host_root;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  system.statvfs_prefix = prefix;
  return system;
}

MetricsSampler::MetricsSampler() : MetricsSampler(SamplerSystem{}) {}

MetricsSampler::MetricsSampler(SamplerSystem system) : state_(std::make_unique<State>(std::move(system))) {
  // The CPU read here stores the counters that the first read_metrics measures its usage against.
  state_->read_memory();
  state_->read_cpu();
}

MetricsSampler::~MetricsSampler() = default;
MetricsSampler::MetricsSampler(MetricsSampler&&) noexcept = default;
MetricsSampler& MetricsSampler::operator=(MetricsSampler&&) noexcept = default;

void MetricsSampler::State::read_cpu() {
  const auto now = system.monotonic_now();
  if (last_cpu_reading && now - *last_cpu_reading < CPU_MIN_INTERVAL) return;
  // Counts as a CPU reading even when the file turns out unusable.
  last_cpu_reading = now;
  const auto text = stat.read_first_line();
  if (!text) return;
  const auto counters = parse_proc_stat_cpu(*text);
  if (!counters) return;
  // Guest time comes out of user and nice before the delta, because cpu_usage adds the guest
  // counters back on their own.
  const CpuCounters next = without_guest(*counters);
  // Qualified because the member cpu_usage hides the free function of the same name inside this
  // method.
  cpu_usage = pelmora::cpu_usage(cpu_counters, next);
  cpu_counters = next;
}

void MetricsSampler::State::read_memory() {
  // An unreadable file parses as empty text, so every stored figure keeps its last value and only
  // the MemAvailable estimate is redone.
  apply_meminfo(meminfo.read().value_or(std::string_view()), memory);
}

void MetricsSampler::State::read_disks(std::vector<DiskUsage>& disks) {
  // Reserves the size of the last reading, since the mount list rarely changes between readings.
  disks.reserve(last_disk_count);
  if (const auto text = mounts.read()) {
    // collect fills disks and statvfs_paths and returns how many it found. Only the first count
    // paths belong to this reading, because the vector is reused.
    const std::size_t count = collector.collect(*text, disks, statvfs_paths);
    if (!system.statvfs_prefix.empty()) {
      // Only the path handed to statvfs gets the prefix; disks[i].mount keeps the table's form.
      for (std::size_t i = 0; i < count; ++i) statvfs_paths[i].insert(0, system.statvfs_prefix);
    }
    statvfs.query(std::span(statvfs_paths).first(count), statvfs_answers);
    for (std::size_t i = 0; i < count; ++i)
      disks[i] = disk_usage(std::move(disks[i].mount), statvfs_answers[i]);
  }
  // When the mount table cannot be read, disks stays empty and the next reserve is zero.
  last_disk_count = disks.size();
}

HostMetrics MetricsSampler::read_metrics() {
  State& s = *state_;
  HostMetrics metrics;

  s.read_cpu();
  metrics.cpu_pct = static_cast<double>(s.cpu_usage);

  s.read_memory();
  const MemoryFigures memory = memory_figures(s.memory);
  metrics.mem_total = memory.mem_total;
  metrics.mem_used = memory.mem_used;
  metrics.mem_pct = memory.mem_pct;
  metrics.swap_total = memory.swap_total;
  metrics.swap_used = memory.swap_used;

  const auto loadavg_text = s.loadavg.read();
  // An unreadable file gives default LoadAverages; in a readable one, any field that fails to
  // parse gives 0.0.
  const LoadAverages loads = loadavg_text ? parse_loadavg(*loadavg_text) : LoadAverages{};
  metrics.load1 = loads.load1;
  metrics.load5 = loads.load5;
  metrics.load15 = loads.load15;

  std::optional<std::uint64_t> uptime;
  if (const auto uptime_text = s.uptime.read()) uptime = parse_uptime(*uptime_text);
  // /proc/uptime wins when it parses; sysinfo is asked only otherwise, and 0 is reported if both
  // fail.
  if (!uptime) uptime = s.system.sysinfo_uptime();
  metrics.uptime_s = uptime.value_or(0);

  s.read_disks(metrics.disks);
  return metrics;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  // floor rounds toward the past, so -0.5 s gives -1 where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace pelmora
