// The ingest body for samples built from the fuzz input: it is always valid
// JSON (checked by a strict reader), and reads back as the samples written,
// member for member. Texts that are not UTF-8 read back with U+FFFD in place
// of each ill-formed sequence; figures that are not finite read back as null.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sample_json.hpp"
#include "sampler.hpp"
#include "utf8.hpp"

namespace {

using nlohmann::json;
using pelmora::DiskUsage;
using pelmora::Sample;

[[noreturn]] void fail(const std::string& body, const std::string& what) {
  std::fprintf(stderr, "body %s\n%s\n", body.c_str(), what.c_str());
  std::abort();
}

// Picks one of four sources from the input: any double, a widened float, a plain percentage, or
// raw 64-bit patterns. The last source is the only one that reaches NaN and infinities.
double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeFloatingPoint<double>();
    case 1: return static_cast<double>(in.ConsumeFloatingPoint<float>());  // like cpu_pct
    case 2: return in.ConsumeFloatingPointInRange(0.0, 100.0);
    default: {
      // Every bit pattern: NaNs, infinities, subnormals, -0.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double value;
      static_assert(sizeof value == sizeof bits);
      // The bytes are copied rather than read through a cast pointer, which would break the strict
      // aliasing rule.
      __builtin_memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
}

std::optional<double> maybe_double(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return any_double(in);
  return std::nullopt;
}

// A non-finite value must be written as null. A finite one must parse as a JSON float, so an
// integral value written without a fraction or exponent fails here. It must also equal the written
// value exactly, with the sign of zero included, so -0.0 must keep its minus sign.
void expect_double(const std::string& body, const json& member, double written, const char* name) {
  if (!std::isfinite(written)) {
    if (!member.is_null()) fail(body, std::string(name) + " not finite but not null");
    return;
  }
  if (!member.is_number_float()) fail(body, std::string(name) + " is not a floating-point number");
  const double read = member.get<double>();
  if (read != written || std::signbit(read) != std::signbit(written))
    fail(body, std::string(name) + " does not read back as the double written");
}

// The member must parse as an unsigned integer, and 0 is also accepted as a signed integer. Its
// value must then match exactly.
void expect_u64(const std::string& body, const json& member, std::uint64_t written, const char* name) {
  if (!member.is_number_unsigned() && !(written == 0 && member.is_number_integer()))
    fail(body, std::string(name) + " is not an unsigned integer");
  if (member.get<std::uint64_t>() != written) fail(body, std::string(name) + " differs");
}

// A set optional must be present and pass the double check. An unset one must be absent entirely,
// not written as null.
void expect_optional(const std::string& body, const json& object, const char* name,
                     const std::optional<double>& written) {
  if (written) {
    if (!object.contains(name)) fail(body, std::string(name) + " left out");
    expect_double(body, object.at(name), *written, name);
  } else if (object.contains(name)) {
    fail(body, std::string(name) + " written though unset");
  }
}

// The top level must be an object with exactly one member, "samples", holding one entry per sample
// in order. Mount texts are compared with lossy_utf8 of the bytes written, so invalid UTF-8 must
// appear with U+FFFD in place of each ill-formed sequence.
void check(const std::string& body, const std::vector<Sample>& samples) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& error) {
    fail(body, std::string("not valid JSON: ") + error.what());
  }
  if (!document.is_object() || document.size() != 1 || !document.contains("samples"))
    fail(body, "not {\"samples\":[...]}");
  const json& array = document["samples"];
  if (!array.is_array() || array.size() != samples.size()) fail(body, "wrong number of samples");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& sample = samples[i];
    const json& object = array[i];
    if (object.at("sampled_at").get<std::int64_t>() != sample.sampled_at) fail(body, "sampled_at differs");
    const json& m = object.at("metrics");
    const auto& metrics = sample.metrics;
    expect_double(body, m.at("cpu_pct"), metrics.cpu_pct, "cpu_pct");
    expect_optional(body, m, "load1", metrics.load1);
    expect_optional(body, m, "load5", metrics.load5);
    expect_optional(body, m, "load15", metrics.load15);
    expect_u64(body, m.at("mem_total"), metrics.mem_total, "mem_total");
    expect_u64(body, m.at("mem_used"), metrics.mem_used, "mem_used");
    expect_double(body, m.at("mem_pct"), metrics.mem_pct, "mem_pct");
    expect_u64(body, m.at("swap_total"), metrics.swap_total, "swap_total");
    expect_u64(body, m.at("swap_used"), metrics.swap_used, "swap_used");
    expect_u64(body, m.at("uptime_s"), metrics.uptime_s, "uptime_s");
    const json& disks = m.at("disks");
    if (!disks.is_array() || disks.size() != metrics.disks.size()) fail(body, "wrong number of disks");
    for (std::size_t d = 0; d < metrics.disks.size(); ++d) {
      const DiskUsage& disk = metrics.disks[d];
      const json& entry = disks[d];
      if (entry.at("mount").get<std::string>() != pelmora::lossy_utf8(disk.mount))
        fail(body, "mount does not read back as the text written");
      expect_u64(body, entry.at("total"), disk.total, "total");
      expect_u64(body, entry.at("used"), disk.used, "used");
      expect_double(body, entry.at("pct"), disk.pct, "pct");
      expect_optional(body, entry, "inodes_pct", disk.inodes_pct);
      // A disk has exactly four members plus inodes_pct when it is set, so any stray member fails.
      if (entry.size() != 4u + (disk.inodes_pct ? 1u : 0u)) fail(body, "unexpected members in a disk");
    }
  }
}

}  // namespace

// Builds zero to three samples, each with zero to four disks, drawing every field from the input
// in this fixed order. Reordering the draws changes what existing corpus inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Sample> samples(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (Sample& sample : samples) {
    sample.sampled_at = in.ConsumeIntegral<std::int64_t>();
    auto& m = sample.metrics;
    m.cpu_pct = any_double(in);
    m.load1 = maybe_double(in);
    m.load5 = maybe_double(in);
    m.load15 = maybe_double(in);
    m.mem_total = in.ConsumeIntegral<std::uint64_t>();
    m.mem_used = in.ConsumeIntegral<std::uint64_t>();
    m.mem_pct = any_double(in);
    m.swap_total = in.ConsumeIntegral<std::uint64_t>();
    m.swap_used = in.ConsumeIntegral<std::uint64_t>();
    m.uptime_s = in.ConsumeIntegral<std::uint64_t>();
    m.disks.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (DiskUsage& disk : m.disks) {
      disk.mount = in.ConsumeRandomLengthString(64);
      disk.total = in.ConsumeIntegral<std::uint64_t>();
      disk.used = in.ConsumeIntegral<std::uint64_t>();
      disk.pct = any_double(in);
      disk.inodes_pct = maybe_double(in);
    }
  }
  // The body is checked against the same samples it was built from.
  check(pelmora::ingest_batch_json(samples), samples);
  return 0;
}
