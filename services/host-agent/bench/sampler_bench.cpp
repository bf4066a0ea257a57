// read_metrics on the live machine beside a floor that makes the same system
// calls (the same file reads and statvfs calls) and does nothing else, so the
// ratio of the two is the cost of parsing and building the reading. Then a
// reading over a fixture tree with thousands of mounts, as container hosts
// carry, to show how the disk list grows with the number of mounts.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "kernel_file.hpp"
#include "mount_collector.hpp"
#include "sampler_parsers.hpp"

namespace pelmora {
namespace {

// A monotonic clock one second further on at every call, so that every
// reading passes the 200 ms rule and really reads /proc/stat.
SamplerSystem live_system_with_fast_clock() {
  SamplerSystem system;
  system.monotonic_now = [t = std::chrono::steady_clock::time_point()]() mutable {
    t += std::chrono::seconds(1);
    return t;
  };
  return system;
}

void BM_ReadMetrics(benchmark::State& state) {
  MetricsSampler sampler(live_system_with_fast_clock());
  std::size_t disks = 0;
  for (auto _ : state) {
    HostMetrics metrics = sampler.read_metrics();
    disks = metrics.disks.size();
    benchmark::DoNotOptimize(metrics);
  }
  state.counters["disks"] = static_cast<double>(disks);
}
BENCHMARK(BM_ReadMetrics);

// The decoded mount points that read_metrics passes to statvfs.
std::vector<std::string> reported_mount_points() {
  KernelFile mounts("/proc/mounts");
  std::vector<std::string> points;
  const auto text = mounts.read();
  if (!text) return points;
  MountCollector collector;
  std::vector<DiskUsage> disks;
  points.resize(collector.collect(*text, disks, points));
  return points;
}

void BM_ReadFloor(benchmark::State& state) {
  KernelFile stat("/proc/stat");
  KernelFile meminfo("/proc/meminfo");
  KernelFile loadavg("/proc/loadavg");
  KernelFile uptime("/proc/uptime");
  KernelFile mounts("/proc/mounts");
  const std::vector<std::string> points = reported_mount_points();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stat.read_first_line());
    benchmark::DoNotOptimize(meminfo.read());
    benchmark::DoNotOptimize(loadavg.read());
    benchmark::DoNotOptimize(uptime.read());
    benchmark::DoNotOptimize(mounts.read());
    for (const std::string& point : points) {
      struct statvfs st;
      benchmark::DoNotOptimize(::statvfs(point.c_str(), &st));
      benchmark::DoNotOptimize(st);
    }
  }
  state.counters["disks"] = static_cast<double>(points.size());
}
BENCHMARK(BM_ReadFloor);

// A fixture tree made when the benchmark starts and removed at its end: the
// /proc files of a small host whose /proc/mounts lists `mounts` overlay file
// systems at distinct container paths (longer than any short-string buffer),
// every tenth line a second mount over an earlier point.
class MountsFixture {
 public:
  explicit MountsFixture(std::size_t mounts) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "proc");
    write("proc/stat", "cpu 100 0 100 800 0 0 0 0 0 0\n");
    write("proc/meminfo", "MemTotal: 16318092 kB\nMemFree: 1000000 kB\nMemAvailable: 8000000 kB\n");
    write("proc/loadavg", "0.52 0.58 0.59 2/1234 56789\n");
    write("proc/uptime", "350735.47 234388.90\n");
    std::string lines = "/dev/sda1 / ext4 rw 0 0\n";
    char point[128];
    for (std::size_t i = 1; i < mounts; ++i) {
      const std::size_t id = i % 10 == 0 ? i / 10 : i;  // every tenth mounts over an earlier point
      std::snprintf(point, sizeof point, "/var/lib/containers/storage/overlay/%016zx%048zx/merged", id, id);
      lines += "overlay ";
      lines += point;
      lines += " overlay rw,relatime,lowerdir=/l,upperdir=/u,workdir=/w 0 0\n";
    }
    write("proc/mounts", lines);
  }
  ~MountsFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  MountsFixture(const MountsFixture&) = delete;
  MountsFixture& operator=(const MountsFixture&) = delete;

  std::string root() const { return root_.string(); }

 private:
  void write(const char* relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  std::filesystem::path root_;
};

// statvfs answered at once with fixed figures, so the figure is the cost of
// listing the mounts rather than of the file systems.
int instant_statvfs(const char*, FsSize& out) {
  out = FsSize{4096, 1000000, 250000};
  return 0;
}

void BM_ReadMetricsManyMounts(benchmark::State& state) {
  const MountsFixture fixture(static_cast<std::size_t>(state.range(0)));
  SamplerSystem system = live_system_with_fast_clock();
  system.root = fixture.root();
  system.statvfs = instant_statvfs;
  MetricsSampler sampler(std::move(system));
  std::size_t disks = 0;
  for (auto _ : state) {
    HostMetrics metrics = sampler.read_metrics();
    disks = metrics.disks.size();
    benchmark::DoNotOptimize(metrics);
  }
  state.counters["disks"] = static_cast<double>(disks);
}
BENCHMARK(BM_ReadMetricsManyMounts)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmora
