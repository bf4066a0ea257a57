// URL parsing must stay linear in the input: the per-byte cost printed for
// 1k, 10k and 100k inputs should be flat.
#include <benchmark/benchmark.h>

#include <string>

#include "url.hpp"

namespace {

// Builds 2n + 9 bytes, an authority made of n repeated "a@" pairs before the host.
std::string many_userinfo_at(std::size_t n) {
  std::string text = "http://";
  for (std::size_t i = 0; i < n; ++i) text += "a@";
  return text + "h/";
}

// Nine bytes per repetition, a plain segment followed by a percent-encoded dot-dot segment in
// mixed case.
std::string many_dot_segments(std::size_t n) {
  std::string text = "http://h";
  for (std::size_t i = 0; i < n; ++i) text += "/a/%2e%2E";
  return text;
}

// Appends n double-quote bytes after the query mark.
std::string long_query(std::size_t n) { return "https://h/p?" + std::string(n, '"'); }

template <std::string (*Make)(std::size_t)>
void BM_ParseUrl(benchmark::State& state) {
  const std::string input = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pelmora::parse_url(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  // Complexity() fits the run time against n, the repetition count, at 1000, 10000 and 100000.
  // Bytes processed uses the whole input length instead.
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ParseUrl<many_userinfo_at>)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_ParseUrl<many_dot_segments>)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_ParseUrl<long_query>)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

void BM_ParseTypicalIngestUrl(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(pelmora::parse_url("https://ingest.example.com:8443/v1/ingest?x=1"));
}
BENCHMARK(BM_ParseTypicalIngestUrl);

}  // namespace
