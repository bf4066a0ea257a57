// read_metrics on the live machine beside a floor that makes the same system
// calls (the same file reads and statvfs calls) and does nothing else, so the
// ratio of the two is the cost of parsing and building the reading.

#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include <chrono>
#include <string>
#include <vector>

#include "sampler.hpp"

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
  for (const MountLine& line : parse_mounts(*text)) {
    std::string point = decode_mount_escapes(line.mount_point);
    if (!mount_is_reported(line.device, point, line.type)) continue;
    if (std::find(points.begin(), points.end(), point) != points.end()) continue;
    points.push_back(std::move(point));
  }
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

}  // namespace
}  // namespace pelmora
