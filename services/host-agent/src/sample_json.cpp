/*
 * Turns samples into the ingest body's JSON through a JsonWriter. write_sample writes one sample's
 * object, with its metrics and disks in a fixed key order and absent optional figures left out.
 * ingest_batch_json wraps a span of samples in {"samples":[...]}. For a batch of more than one
 * sample, it measures the first sample's output and reserves room for the rest in one step.
 */
#include "sample_json.hpp"

namespace pelmora {

void write_sample(JsonWriter& writer, const Sample& sample) {
  const HostMetrics& m = sample.metrics;
  writer.begin_object();
  writer.key("sampled_at");
  writer.i64_value(sample.sampled_at);
  writer.key("metrics");
  writer.begin_object();
  writer.key("cpu_pct");
  writer.double_value(m.cpu_pct);
  if (m.load1) {
    writer.key("load1");
    writer.double_value(*m.load1);
  }
  if (m.load5) {
    writer.key("load5");
    writer.double_value(*m.load5);
  }
  if (m.load15) {
    writer.key("load15");
    writer.double_value(*m.load15);
  }
  writer.key("mem_total");
  writer.u64_value(m.mem_total);
  writer.key("mem_used");
  writer.u64_value(m.mem_used);
  writer.key("mem_pct");
  writer.double_value(m.mem_pct);
  writer.key("swap_total");
  writer.u64_value(m.swap_total);
  writer.key("swap_used");
  writer.u64_value(m.swap_used);
  writer.key("uptime_s");
  writer.u64_value(m.uptime_s);
  writer.key("disks");
  writer.begin_array();
  for (const DiskUsage& disk : m.disks) {
    writer.begin_object();
    writer.string_member("mount", disk.mount);
    writer.key("total");
    writer.u64_value(disk.total);
    writer.key("used");
    writer.u64_value(disk.used);
    writer.key("pct");
    writer.double_value(disk.pct);
    if (disk.inodes_pct) {
      writer.key("inodes_pct");
      writer.double_value(*disk.inodes_pct);
    }
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  writer.end_object();
}

std::string ingest_batch_json(std::span<const Sample> samples) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("samples");
  writer.begin_array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t before = writer.view().size();
    write_sample(writer, samples[i]);
    // A worked case: the array opens at byte 12 and the first sample ends at 312, so per_sample is
    // 301. With 11 samples, the 10 left need 3010 × 9 / 8 = 3386 bytes. The reserve is 312 + 3386
    // + 2 = 3700, the last two bytes matching the closing ] and }.
    if (i == 0 && samples.size() > 1) {
      // Samples are alike in size: grow once to what the rest will need (with
      // an eighth to spare) instead of doubling and copying many times over.
      const std::size_t per_sample = writer.view().size() - before + 1;
      writer.reserve(writer.view().size() + per_sample * (samples.size() - 1) * 9 / 8 + 2);
    }
  }
  writer.end_array();
  writer.end_object();
  return writer.take();
}

}  // namespace pelmora
