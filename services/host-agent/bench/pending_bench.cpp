// The pending file at start-up: reading back a full buffer of 1440 samples
// (read, checks, JSON, and the byte-for-byte comparison with the writer's
// form), and what one failed push writes at 10 and at 1440 pending.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_samples.hpp"
#include "pending_file.hpp"

namespace pelmora {
namespace {

constexpr std::size_t BOUND = 1440;

// A directory of its own under the temporary directory, removed at the end.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

void BM_PendingReadBack1440(benchmark::State& state) {
  const std::vector<Sample> samples = realistic_samples();
  ScratchDir dir;
  const auto path = dir.path / "pending";
  PendingFile(path, BOUND).store(samples, samples.size());
  for (auto _ : state) {
    PendingFile file(path, BOUND);
    auto back = file.read_back();
    if (back.samples.size() != samples.size()) state.SkipWithError("read back the wrong number");
    benchmark::DoNotOptimize(back);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_PendingReadBack1440)->Unit(benchmark::kMillisecond);

void BM_PendingDecode1440(benchmark::State& state) {
  const std::vector<Sample> samples = realistic_samples();
  std::string text(PENDING_FILE_HEADER);
  for (std::size_t i = 0; i < samples.size(); ++i) text += encode_pending_record(i + 1, samples[i]);
  for (auto _ : state) {
    auto decoded = decode_pending(text, BOUND);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PendingDecode1440)->Unit(benchmark::kMillisecond);

// Bytes this process has handed to write(2) so far (/proc/self/io wchar).
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// One failed push during an outage with a push after every sample: the file
// already holds the pending samples but the newest. Bytes written per push,
// averaged over a run long enough to include the rewrites at the bound.
void BM_PendingFailedPushWrites(benchmark::State& state) {
  const auto pending = static_cast<std::size_t>(state.range(0));
  const std::vector<Sample> all = realistic_samples();
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < 4 * BOUND; ++i) samples.push_back(all[i % all.size()]);
  const std::span<const Sample> view(samples);
  ScratchDir dir;
  const auto path = dir.path / "pending";
  std::uint64_t written = 0;
  std::uint64_t pushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    PendingFile file(path, BOUND);
    file.store(view.subspan(0, pending - 1), pending - 1);
    state.ResumeTiming();
    // At 10 pending, one push; at 1440 the outage stays at the bound for
    // three times as many, so the rewrites are counted in their share.
    const std::uint64_t last = pending + (pending >= BOUND ? 3 * BOUND : 1);
    const std::uint64_t before = bytes_written();
    for (std::uint64_t newest = pending; newest < last; ++newest) {
      const std::size_t count = std::min<std::size_t>(newest, BOUND);
      file.store(view.subspan(newest - count, count), newest);
      ++pushes;
    }
    written += bytes_written() - before;
  }
  state.counters["bytes_per_push"] = static_cast<double>(written) / static_cast<double>(pushes);
  state.counters["record_bytes"] = static_cast<double>(encode_pending_record(1, all[0]).size());
}
BENCHMARK(BM_PendingFailedPushWrites)->Arg(10)->Arg(1440)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelmora
