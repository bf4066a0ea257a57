// The sampler over a fixture tree written from the fuzz input: proc/stat
// (twice, for a CPU figure between two readings), proc/meminfo,
// proc/loadavg, proc/uptime and proc/mounts, with statvfs answers taken from
// the input too. Every reading keeps the figures' own rules: percentages
// finite and within 0 to 100, used never above total, mount texts UTF-8 and
// each listed once, and the sample is valid JSON. Besides, mount escapes
// decode back to the text the kernel escaped.

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sample_json.hpp"
#include "sampler.hpp"
#include "sampler_parsers.hpp"
#include "utf8.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

const std::filesystem::path& fixture_root() {
  static const std::filesystem::path root = [] {
    std::filesystem::create_directory(pelmora::fuzz::scratch_dir() / "proc");
    return pelmora::fuzz::scratch_dir();
  }();
  return root;
}

void write(const std::string& name, const std::string& content) {
  pelmora::fuzz::write_file(fixture_root() / "proc" / name, content);
}

// How the kernel writes a mount point into /proc/mounts.
std::string kernel_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

void check_percentage(double value, const std::string& name) {
  if (!std::isfinite(value) || value < 0.0 || value > 100.0)
    fail(name + " is " + std::to_string(value) + ", not within 0 to 100");
}

void check_reading(const pelmora::HostMetrics& m) {
  check_percentage(m.cpu_pct, "cpu_pct");
  check_percentage(m.mem_pct, "mem_pct");
  if (m.mem_used > m.mem_total) fail("mem_used above mem_total");
  if (m.swap_used > m.swap_total) fail("swap_used above swap_total");
  for (const auto& load : {m.load1, m.load5, m.load15}) {
    if (!load || !std::isfinite(*load)) fail("a load average is unset or not finite");
  }
  std::set<std::string> mounts;
  for (const auto& disk : m.disks) {
    if (!pelmora::valid_utf8(disk.mount)) fail("mount " + disk.mount + " is not UTF-8");
    if (!mounts.insert(disk.mount).second) fail("mount " + disk.mount + " listed twice");
    if (disk.used > disk.total) fail("used above total for " + disk.mount);
    check_percentage(disk.pct, "pct of " + disk.mount);
    if (disk.inodes_pct) fail("inodes_pct set");
  }
  const pelmora::Sample sample{1, m};
  const std::string body = pelmora::ingest_batch_json({&sample, 1});
  if (!nlohmann::json::accept(body)) fail("sample is not valid JSON: " + body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  const std::string raw_mount = in.ConsumeRandomLengthString(64);
  if (pelmora::decode_mount_escapes(kernel_escaped(raw_mount)) != raw_mount)
    fail("escaped mount point " + kernel_escaped(raw_mount) + " does not decode to " + raw_mount);

  const std::string first_stat = in.ConsumeRandomLengthString(256);
  const std::string second_stat = in.ConsumeRandomLengthString(256);
  write("stat", first_stat);
  write("meminfo", in.ConsumeRandomLengthString(512));
  write("loadavg", in.ConsumeRandomLengthString(64));
  write("uptime", in.ConsumeRandomLengthString(32));

  // statvfs answers in call order; an interrupted call is answered next time.
  // Shared, as calls may come from other threads and outlive this run.
  struct Answers {
    std::vector<std::pair<int, pelmora::FsSize>> list;
    std::atomic<std::size_t> calls{0};
  };
  auto answers = std::make_shared<Answers>();
  answers->list.resize(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& [rc, fs] : answers->list) {
    rc = in.PickValueInArray({0, 0, 0, ENOENT, EACCES, EINTR});
    fs.bsize = in.ConsumeIntegral<std::uint64_t>();
    fs.blocks = in.ConsumeIntegral<std::uint64_t>();
    fs.bavail = in.ConsumeIntegral<std::uint64_t>();
  }
  write("mounts", in.ConsumeRemainingBytesAsString());

  pelmora::SamplerSystem system;
  system.root = fixture_root().string();
  system.statvfs = [answers](const char*, pelmora::FsSize& out) {
    const auto& list = answers->list;
    if (list.empty()) return ENOENT;
    const std::size_t call = answers->calls++;
    const auto& [rc, fs] = list[call % list.size()];
    if (rc == EINTR && call > 0 && list[(call - 1) % list.size()].first == EINTR) return 0;
    out = fs;
    return rc;
  };
  auto now = std::chrono::steady_clock::time_point{};
  system.monotonic_now = [&] { return now += std::chrono::seconds(1); };
  system.sysinfo_uptime = [] { return std::optional<std::uint64_t>(42); };

  pelmora::MetricsSampler sampler(std::move(system));
  check_reading(sampler.read_metrics());
  write("stat", second_stat);
  check_reading(sampler.read_metrics());
  return 0;
}
