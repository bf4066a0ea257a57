// The ingest body for a full buffer of 1440 samples, written by JsonWriter
// beside the same document built and dumped with nlohmann's ordered_json.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_samples.hpp"
#include "sample_json.hpp"
#include "sampler_parsers.hpp"

namespace pelmora {

// A fixed seed means every call yields the same 1440 samples, so both benchmarks serialise
// identical data on every run.
std::vector<Sample> realistic_samples() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // 16318092 KiB in bytes, the same for every sample. swap_total below is fixed the same way.
  const std::uint64_t mem_total = 16318092ull * 1024;
  std::vector<Sample> samples;
  for (int i = 0; i < 1440; ++i) {
    Sample sample;
    // Samples are one minute apart, and uptime_s below grows by the same 60 s per sample.
    sample.sampled_at = 1'700'000'000 + 60 * i;
    HostMetrics& m = sample.metrics;
    const std::uint64_t total = 99000 + static_cast<std::uint64_t>(unit(random) * 1000);
    m.cpu_pct = cpu_usage(CpuCounters{}, CpuCounters{static_cast<std::uint64_t>(unit(random) * 20000), 400,
                                                     1500, total, 1000, 0, 100, 0, 0, 0});
    // Gives two-decimal loads from 0.00 to 4.00. For example, a draw of 0.5183 gives round(207.32)
    // / 100 = 2.07.
    m.load1 = std::round(unit(random) * 400) / 100;
    m.load5 = std::round(unit(random) * 400) / 100;
    m.load15 = std::round(unit(random) * 400) / 100;
    m.mem_total = mem_total;
    m.mem_used = static_cast<std::uint64_t>(unit(random) * static_cast<double>(mem_total));
    m.mem_pct = static_cast<double>(m.mem_used) / static_cast<double>(mem_total) * 100.0;
    m.swap_total = 2097148ull * 1024;
    m.swap_used = static_cast<std::uint64_t>(unit(random) * 1e8);
    m.uptime_s = 350735 + 60 * static_cast<std::uint64_t>(i);
    for (const char* mount : {"/", "/boot/efi", "/srv/data"}) {
      DiskUsage disk;
      disk.mount = mount;
      // 512 GiB, that is 512 × 2^30 bytes, per mount. used is drawn below it, so pct stays within
      // 0 to 100.
      disk.total = 512ull << 30;
      disk.used = static_cast<std::uint64_t>(unit(random) * static_cast<double>(disk.total));
      disk.pct = static_cast<double>(disk.used) / static_cast<double>(disk.total) * 100.0;
      m.disks.push_back(disk);
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

namespace {

void BM_IngestBatchJsonWriter(benchmark::State& state) {
  // Samples are built outside the timed loop, so only serialisation is measured. Throughput is the
  // last body's size times the iteration count.
  const std::vector<Sample> samples = realistic_samples();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = ingest_batch_json(samples);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IngestBatchJsonWriter)->Unit(benchmark::kMicrosecond);

void BM_IngestBatchNlohmannOrdered(benchmark::State& state) {
  const std::vector<Sample> samples = realistic_samples();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // ordered_json keeps keys in insertion order, so the dump lists them as written here. The
    // moves hand subtrees over rather than copying them.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Sample& s : samples) {
      const HostMetrics& m = s.metrics;
      nlohmann::ordered_json disks = nlohmann::ordered_json::array();
      for (const DiskUsage& d : m.disks) {
        disks.push_back({{"mount", d.mount}, {"total", d.total}, {"used", d.used}, {"pct", d.pct}});
      }
      nlohmann::ordered_json metrics = {
          {"cpu_pct", m.cpu_pct},   {"load1", *m.load1},          {"load5", *m.load5},
          {"load15", *m.load15},    {"mem_total", m.mem_total},   {"mem_used", m.mem_used},
          {"mem_pct", m.mem_pct},   {"swap_total", m.swap_total}, {"swap_used", m.swap_used},
          {"uptime_s", m.uptime_s}, {"disks", std::move(disks)}};
      // Each sample nests its metrics object, and disks sit inside metrics as an array of four-key
      // objects.
      array.push_back({{"sampled_at", s.sampled_at}, {"metrics", std::move(metrics)}});
    }
    nlohmann::ordered_json body = {{"samples", std::move(array)}};
    std::string text = body.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IngestBatchNlohmannOrdered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelmora
