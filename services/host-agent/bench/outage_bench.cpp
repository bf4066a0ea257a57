// A long outage in one process, with the program's own runtime, HTTP client,
// sampler and push: the memory a full pending buffer (1440 samples) and a
// failing push add to the steady footprint, and the CPU time of one failed
// push of those 1440 samples.
//
//   outage_bench --untrusted URL --refused URL [--good URL] [--pushes N] [--json FILE]
//
// --untrusted names a server whose certificate the trust store (SSL_CERT_DIR
// or SSL_CERT_FILE, as for the program) does not accept, --refused a port
// where nobody listens, --good a server that takes the push. Prints the
// figures and, with --json, writes them for bench/peers.

#include <fmt/core.h>
#include <sys/resource.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "ingest_push.hpp"
#include "push_schedule.hpp"
#include "runtime.hpp"
#include "sample_json.hpp"
#include "sampler.hpp"

namespace pelmora {
namespace {

double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, len, key) == 0 && line.size() > len && line[len] == ':')
      return std::strtod(line.c_str() + len + 1, nullptr) / 1024.0;
  }
  return 0;
}

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Options {
  std::string untrusted;
  std::string refused;
  std::string good;
  int pushes = 10;
  std::string json;
};

int run(const Options& options) {
  // As the program sets up its process.
  tune_allocator();
  Runtime runtime;
  auto client = build_http_client(runtime.executor(), process_environment());
  MetricsSampler sampler;
  BoundedBuffer<Sample> pending(MAX_PENDING_SAMPLES);

  auto push = [&](const std::string& url) {
    auto batch = pending.view();
    return asio::co_spawn(runtime.executor(),
                          push_samples(*client, url, "bench-token", ingest_batch_json(batch)),
                          asio::use_future)
        .get();
  };
  auto take_sample = [&] {
    pending.push_back(Sample{static_cast<std::int64_t>(::time(nullptr)), sampler.read_metrics()});
  };

  // Steady state: one sample pending and a few pushes of it behind us, each
  // kind once, so every path's code and first allocations are in.
  take_sample();
  for (int i = 0; i < 3; ++i) {
    if (!options.good.empty()) push(options.good);
    push(options.untrusted);
    push(options.refused);
  }
  const double steady = status_mib("VmRSS");
  const double hwm_before = status_mib("VmHWM");

  for (std::size_t i = 1; i < MAX_PENDING_SAMPLES; ++i) take_sample();
  const double full = status_mib("VmRSS");

  std::map<std::string, double> failed_ms;
  std::optional<double> good_ms;
  auto measure = [&](const std::string& url, bool expect_ok) {
    const double start = process_cpu_ms();
    for (int i = 0; i < options.pushes; ++i) {
      const PushResult result = push(url);
      if (result.ok() != expect_ok) {
        std::fprintf(stderr, "outage_bench: push to %s %s\n", url.c_str(),
                     result.ok() ? "went through" : result.failure->c_str());
        std::exit(1);
      }
    }
    return (process_cpu_ms() - start) / options.pushes;
  };
  failed_ms["TLS untrusted"] = measure(options.untrusted, false);
  failed_ms["refused"] = measure(options.refused, false);
  if (!options.good.empty()) good_ms = measure(options.good, true);
  const double peak = status_mib("VmHWM");

  fmt::print("\nLong outage ({} pending samples, {} pushes of each kind):\n", pending.view().size(),
             options.pushes);
  fmt::print(
      "  RSS steady {:.1f} MiB (peak so far {:.1f}), with the full buffer {:.1f} MiB, peak {:.1f} MiB: "
      "{:+.2f} MiB over steady\n",
      steady, hwm_before, full, peak, peak - steady);
  for (const auto& [kind, ms] : failed_ms) fmt::print("  CPU of one failed push ({}): {:.2f} ms\n", kind, ms);
  if (good_ms) fmt::print("  CPU of one good push: {:.2f} ms\n", *good_ms);

  if (!options.json.empty()) {
    std::ofstream out(options.json);
    out << fmt::format(R"({{"steady_rss_mib": {}, "hwm_before_fill_mib": {}, "full_rss_mib": {}, )"
                       R"("peak_rss_mib": {}, "failed_push_cpu_ms": {{"TLS untrusted": {}, "refused": {}}})",
                       steady, hwm_before, full, peak, failed_ms["TLS untrusted"], failed_ms["refused"]);
    if (good_ms) out << fmt::format(R"(, "good_push_cpu_ms": {})", *good_ms);
    out << "}\n";
  }
  return 0;
}

int run_main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--untrusted")
      options.untrusted = value;
    else if (flag == "--refused")
      options.refused = value;
    else if (flag == "--good")
      options.good = value;
    else if (flag == "--pushes")
      options.pushes = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--json")
      options.json = value;
    else {
      std::fprintf(stderr, "outage_bench: unknown option %s\n", flag.c_str());
      return 1;
    }
  }
  if (options.untrusted.empty() || options.refused.empty() || argc % 2 == 0) {
    std::fprintf(
        stderr,
        "usage: outage_bench --untrusted URL --refused URL [--good URL] [--pushes N] [--json FILE]\n");
    return 1;
  }
  return run(options);
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) {
  try {
    return pelmora::run_main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "outage_bench: %s\n", error.what());
    return 1;
  }
}
