/*
 * Tests that samples become JSON text byte for byte: one sample against a stored example, batches
 * as {"samples":[...]} in their given order, the digits of floats and extreme integers, the order
 * of keys and the leaving out of unset optionals, and the replacement of ill-formed UTF-8 in mount
 * points. Every check renders through sample_json, which writes one sample into a fresh JsonWriter
 * and takes its text. A batch can therefore be compared with its samples written alone and joined
 * by commas.
 */
#include "sample_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "sampler_parsers.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::example_sample;

const std::string EXAMPLE_JSON = test::example_sample_json();

// A new writer on each call, so nothing written for one sample carries into the next.
std::string sample_json(const Sample& sample) {
  JsonWriter writer;
  write_sample(writer, sample);
  return writer.take();
}

TEST(WriteSample, ExampleIsWrittenExactly) { EXPECT_EQ(sample_json(example_sample()), EXAMPLE_JSON); }

TEST(WriteSample, IngestBatchHoldsTheSamplesInOrder) {
  Sample second = example_sample();
  second.sampled_at = 960;
  second.metrics.disks.clear();
  const std::vector<Sample> samples = {example_sample(), second};

  // first(1) is a span of one sample, so the batch is that sample's text inside the wrapper, with
  // no comma after it.
  EXPECT_EQ(ingest_batch_json(std::span(samples).first(1)), R"({"samples":[)" + EXAMPLE_JSON + "]}");
  const std::string second_json = sample_json(second);
  // With its disks cleared the sample still writes "disks" as an empty array, placed last, right
  // after uptime_s.
  EXPECT_NE(second_json.find(R"("uptime_s":600,"disks":[]})"), std::string::npos) << second_json;
  EXPECT_EQ(ingest_batch_json(samples), R"({"samples":[)" + EXAMPLE_JSON + "," + second_json + "]}");
  // An empty span still gives the wrapper, with an empty array.
  EXPECT_EQ(ingest_batch_json({}), R"({"samples":[]})");
}

// The batch grows its buffer from the size of its first sample; samples much
// smaller or larger than that one must come out the same as written alone.
TEST(WriteSample, IngestBatchOfSamplesOfDifferentSizes) {
  // The first sample has 0, 1 or 12 disks, so it is smaller than, close to or larger than the
  // rest. The later ones have (i * 7) % 9 disks, for example 7, 5 and 3 for i = 1, 2 and 3.
  for (const std::size_t first_disks : {0u, 1u, 12u}) {
    SCOPED_TRACE(first_disks);
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < 40; ++i) {
      Sample sample = example_sample();
      sample.sampled_at = static_cast<std::int64_t>(i);
      sample.metrics.disks.clear();
      const std::size_t disks = i == 0 ? first_disks : (i * 7) % 9;
      for (std::size_t d = 0; d < disks; ++d) {
        sample.metrics.disks.push_back(
            DiskUsage{"/srv/" + std::string(d * 10, 'x'), d, d, 1.0 / 3.0, std::nullopt});
      }
      samples.push_back(std::move(sample));
    }
    std::string expected = R"({"samples":[)";
    for (const Sample& sample : samples) expected += sample_json(sample) + ",";
    // Turns the last comma into the closing bracket; the loop always adds 40 samples, so a comma
    // is there to replace.
    expected.back() = ']';
    expected += "}";
    EXPECT_EQ(ingest_batch_json(samples), expected);
  }
}

TEST(WriteSample, CpuPctCarriesTheDigitsOfItsFloat) {
  // 8 busy ticks of 24 in system and steal: one third in float arithmetic.
  Sample sample = example_sample();
  // In the order user, nice, system, idle, ..., steal, this is system 1, idle 16 and steal 7: 8
  // busy ticks of 24. The float result, widened to double, prints as 33.33333206176758.
  sample.metrics.cpu_pct = cpu_usage(CpuCounters{}, CpuCounters{0, 0, 1, 16, 0, 0, 0, 7, 0, 0});
  const std::string json = sample_json(sample);
  EXPECT_NE(json.find(R"("cpu_pct":33.33333206176758,)"), std::string::npos) << json;
}

TEST(WriteSample, NegativeTimeAndExtremeIntegers) {
  Sample sample = example_sample();
  sample.sampled_at = -1;
  sample.metrics.mem_total = std::numeric_limits<std::uint64_t>::max();
  const std::string json = sample_json(sample);
  EXPECT_TRUE(json.starts_with(R"({"sampled_at":-1,"metrics":)")) << json;
  // The largest uint64 is written with all of its digits, not in a floating-point form.
  EXPECT_NE(json.find(R"("mem_total":18446744073709551615,)"), std::string::npos) << json;

  sample.sampled_at = std::numeric_limits<std::int64_t>::min();
  // The smallest int64 is written in full, the case whose negation overflows.
  EXPECT_TRUE(sample_json(sample).starts_with(R"({"sampled_at":-9223372036854775808,)"));
}

TEST(WriteSample, KeysOfMetricsAndDisks) {
  struct Case {
    const char* name;
    Sample sample;
    std::vector<std::string> metrics_keys;
    std::vector<std::vector<std::string>> disk_keys;
  };
  const std::vector<std::string> eleven = {"cpu_pct",   "load1",    "load5",   "load15",
                                           "mem_total", "mem_used", "mem_pct", "swap_total",
                                           "swap_used", "uptime_s", "disks"};
  const std::vector<std::string> four = {"mount", "total", "used", "pct"};

  Sample no_disks = example_sample();
  no_disks.metrics.disks.clear();
  Sample two_disks = example_sample();
  two_disks.metrics.disks.push_back(DiskUsage{"/home", 0, 0, 0.0, std::nullopt});
  Sample unset = example_sample();
  unset.metrics.load1.reset();
  unset.metrics.load5.reset();
  unset.metrics.load15.reset();
  unset.metrics.disks[0].inodes_pct = 12.5;

  const std::vector<Case> cases = {
      {"one disk", example_sample(), eleven, {four}},
      {"no disks, the key still written", no_disks, eleven, {}},
      {"two disks", two_disks, eleven, {four, four}},
      {"unset loads left out, a set inodes_pct written",
       unset,
       {"cpu_pct", "mem_total", "mem_used", "mem_pct", "swap_total", "swap_used", "uptime_s", "disks"},
       {{"mount", "total", "used", "pct", "inodes_pct"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ordered_json keeps keys in the order they were written, so comparing key lists checks order
    // as well as presence. The top level holds exactly sampled_at and metrics.
    const auto doc = nlohmann::ordered_json::parse(sample_json(c.sample));
    ASSERT_EQ(doc.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc["metrics"].items()) keys.push_back(key);
    EXPECT_EQ(keys, c.metrics_keys);
    ASSERT_EQ(doc["metrics"]["disks"].size(), c.disk_keys.size());
    for (std::size_t i = 0; i < c.disk_keys.size(); ++i) {
      std::vector<std::string> disk_keys;
      for (const auto& [key, value] : doc["metrics"]["disks"][i].items()) disk_keys.push_back(key);
      EXPECT_EQ(disk_keys, c.disk_keys[i]);
    }
  }
}

// A mount point that is not UTF-8 still gives a document a strict reader takes.
TEST(WriteSample, IllFormedMountPointsKeepTheDocumentValid) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  Sample sample = example_sample();
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The writer replaces 0xC3
  // with U+FFFD and keeps "(".
  sample.metrics.disks[0].mount = "/mnt/\xC3\x28";
  const std::string json = sample_json(sample);
  EXPECT_NE(json.find("\"mount\":\"/mnt/" + R + "(\""), std::string::npos) << json;
  // A strict parser must take the whole document.
  EXPECT_TRUE(nlohmann::json::accept(json));
}

}  // namespace
}  // namespace pelmora
