/*
 * Tests the store for samples that have not yet reached the server, at three levels: the helpers
 * that pick the file's path, encode a sample as a checked line and decode a file's text; the
 * PendingFile class that appends, rewrites, reads back and sets damaged bytes aside on disk; and
 * whole agent runs against a LoopbackServer. A file is PENDING_FILE_HEADER followed by one record
 * per sample, numbered by a rising sequence, and decode_pending keeps whole records up to a bound
 * and returns the rest as set_aside text. PendingFile::store and delivered take the samples still
 * pending together with the number of the newest one taken, so the tests call them in the order a
 * push loop would: store after a failed push, delivered after a good one, read_back at start.
 * Cases that need a size limit, another user or a mount namespace run in in_child, so the limit or
 * identity ends with the child.
 */
#include "pending_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "in_process_run.hpp"
#include "loopback.hpp"
#include "pending_support.hpp"
#include "sample_json.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::example_sample;
using test::example_sample_json;
using test::in_child;
using test::read_file;
using test::TempDir;
using test::write_file;

// The bound most cases use. The end-to-end case that writes 1440 records expects exactly 1440
// samples in the first push, with the oldest gone for the new one, so this matches the running
// agent's own bound.
constexpr std::size_t BOUND = 1440;

// Samples told apart by their time and their uptime.
std::vector<Sample> samples_from(std::int64_t first, std::size_t count) {
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    Sample sample = example_sample(first + static_cast<std::int64_t>(i));
    // Uptimes 600, 601, … make the records differ in more than the time; samples_from(1000, 3)
    // gives times 1000–1002 with uptimes 600–602.
    sample.metrics.uptime_s = 600 + i;
    samples.push_back(sample);
  }
  return samples;
}

// Builds the exact text a writer produces: the header, then records numbered from first_sequence.
// file_of(three samples, 70) numbers them 70, 71 and 72, which is why the read-back case expects
// the next appends as 73 and 74.
std::string file_of(const std::vector<Sample>& samples, std::uint64_t first_sequence = 1) {
  std::string text(PENDING_FILE_HEADER);
  for (std::size_t i = 0; i < samples.size(); ++i)
    text += encode_pending_record(first_sequence + i, samples[i]);
  return text;
}

std::vector<std::int64_t> times_of(const std::vector<Sample>& samples) {
  std::vector<std::int64_t> times;
  times.reserve(samples.size());
  for (const auto& sample : samples) times.push_back(sample.sampled_at);
  return times;
}

// times_from(161, 40) gives 161 through 200, the newest 40 of 200 stores.
std::vector<std::int64_t> times_from(std::int64_t first, std::size_t count) {
  std::vector<std::int64_t> times;
  for (std::size_t i = 0; i < count; ++i) times.push_back(first + static_cast<std::int64_t>(i));
  return times;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat, so for a link the link's own mode is returned. `st` starts zeroed, so a failed call
  // gives mode 0 as well as the failed expectation.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::size_t record_lines(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  // Every newline but the header's ends a record: a header and three records hold four newlines
  // and give 3. Text with no newline gives 0 instead of wrapping below zero.
  return lines == 0 ? 0 : lines - 1;  // the header
}

// ---------------------------------------------------------------------------
// Where the file lives

TEST(PendingPath, RuntimeDirectoryWhenSetElseBesideTheState) {
  struct Case {
    std::optional<std::string_view> runtime_directory;
    const char* expected;
  };
  // Traced through the table: unset or empty falls back to the state path plus ".pending"; a set
  // value takes its first ':'-separated entry plus "/pending" without doubling a trailing slash;
  // an empty first entry, as in ":/run/other", falls back as if unset.
  const std::vector<Case> cases = {
      {std::nullopt, "/var/lib/pelmora-agent/agent.toml.pending"},
      {"", "/var/lib/pelmora-agent/agent.toml.pending"},
      {"/run/pelmora-agent", "/run/pelmora-agent/pending"},
      {"/run/pelmora-agent/", "/run/pelmora-agent/pending"},
      {"/run/pelmora-agent:/run/other", "/run/pelmora-agent/pending"},
      {":/run/other", "/var/lib/pelmora-agent/agent.toml.pending"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_path("/var/lib/pelmora-agent/agent.toml", c.runtime_directory), c.expected)
        << c.runtime_directory.value_or("(unset)");
  }
  EXPECT_EQ(pending_path("agent.toml", std::nullopt), "agent.toml.pending")
      << "a relative state path stays relative";
}

// ---------------------------------------------------------------------------
// Records

TEST(PendingRecords, CheckIsTheStandardCrc32) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(PendingRecords, ARecordIsItsCheckNumberAndTheSamplesJsonOnOneLine) {
  // A record's checked body is the sequence number, a space and the sample's JSON. The line is
  // eight lowercase hex digits of the CRC over that body, a space, the body and a newline.
  const std::string body = "7 " + example_sample_json(900);
  EXPECT_EQ(encode_pending_record(7, example_sample(900)), fmt::format("{:08x} {}\n", crc32(body), body));
}

TEST(PendingRecords, SamplesReadBackExactlyAsTheyWereWritten) {
  // Absent load figures and no disks must read back as absent and empty, not as zeros.
  Sample no_loads = example_sample(-1);
  no_loads.metrics.load1.reset();
  no_loads.metrics.load5.reset();
  no_loads.metrics.load15.reset();
  no_loads.metrics.disks.clear();
  // Values whose text form is easy to get wrong: the smallest and largest 64-bit times, a float
  // widened to double, a very small fraction, the largest count, the largest finite double, and a
  // mount point with quotes, a backslash, control characters and non-ASCII letters.
  Sample odd = example_sample(std::numeric_limits<std::int64_t>::min());
  odd.metrics.cpu_pct = static_cast<double>(1.0f / 3.0f);
  odd.metrics.mem_pct = 1e-300;
  odd.metrics.mem_total = std::numeric_limits<std::uint64_t>::max();
  odd.metrics.disks.push_back(DiskUsage{"/mnt/my disk \"q\"\\\n\t Größe", 0, 0, 0.0, 12.75});
  Sample latest = example_sample(std::numeric_limits<std::int64_t>::max());
  latest.metrics.load1 = 1.7976931348623157e308;
  for (const Sample& sample : {example_sample(900), no_loads, odd, latest}) {
    JsonWriter writer;
    write_sample(writer, sample);
    const std::string json = writer.take();
    const auto parsed = parse_sample_json(json);
    ASSERT_TRUE(parsed.has_value()) << json;
    // Equality of the whole Sample, so any figure changed by the text round trip fails here.
    EXPECT_EQ(*parsed, sample) << json;
  }
  // A mount point that is not UTF-8 is sent with U+FFFD; read back, it reads
  // as that text and is sent the same.
  Sample bytes = example_sample(900);
  bytes.metrics.disks[0].mount = "/mnt/\xff";
  const std::string json = encode_pending_record(1, bytes);
  // decode_pending reads only text that starts with the header, so the header is put in front of
  // the single record.
  const auto decoded = decode_pending(std::string(PENDING_FILE_HEADER) + json, BOUND);
  ASSERT_EQ(decoded.samples.size(), 1u);
  EXPECT_EQ(decoded.samples[0].metrics.disks[0].mount, "/mnt/\xEF\xBF\xBD");
  EXPECT_EQ(encode_pending_record(1, decoded.samples[0]), json);
  // A figure that is not finite is written as null and reads back as one.
  Sample nan = example_sample(900);
  nan.metrics.mem_pct = std::numeric_limits<double>::infinity();
  JsonWriter writer;
  write_sample(writer, nan);
  const auto parsed = parse_sample_json(writer.view());
  ASSERT_TRUE(parsed.has_value());
  // Checked with isnan because NaN never compares equal, even to itself: an infinite figure does
  // not come back as infinity.
  EXPECT_TRUE(std::isnan(parsed->metrics.mem_pct));
}

TEST(PendingRecords, OnlyTheWritersOwnFormIsASample) {
  const std::string good = example_sample_json(900);
  // Each bad case is the good text with one edit. The EXPECT_NE fails loudly if the fragment is no
  // longer in example_sample_json, rather than quietly testing the good text under a bad name.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "sampled_at=900"},
      {"an array", "[" + good + "]"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"white space", replaced(",\"metrics\"", ", \"metrics\"")},
      {"keys in another order",
       replaced("\"mem_total\":800,\"mem_used\":200", "\"mem_used\":200,\"mem_total\":800")},
      {"an extra key", replaced("\"uptime_s\":600", "\"uptime_s\":600,\"extra\":1")},
      {"a key twice", replaced("\"uptime_s\":600", "\"uptime_s\":600,\"uptime_s\":600")},
      {"a missing key", replaced("\"swap_used\":0,", "")},
      {"a whole number for a fraction", replaced("\"mem_pct\":25.0", "\"mem_pct\":25")},
      {"a fraction for a count", replaced("\"mem_total\":800", "\"mem_total\":800.0")},
      {"a negative count", replaced("\"mem_total\":800", "\"mem_total\":-800")},
      {"a count beyond 64 bits", replaced("\"mem_total\":800", "\"mem_total\":18446744073709551616")},
      {"a time beyond 64 bits", replaced("\"sampled_at\":900", "\"sampled_at\":9223372036854775808")},
      {"a string for a number", replaced("\"uptime_s\":600", "\"uptime_s\":\"600\"")},
      {"another spelling of a number", replaced("\"cpu_pct\":12.5", "\"cpu_pct\":1.25e1")},
      {"a disk that is no object",
       replaced("[{\"mount\":\"/\",\"total\":400,\"used\":100,\"pct\":25.0}]", "[1]")},
      {"ill-formed UTF-8", replaced("\"mount\":\"/\"", "\"mount\":\"/\xff\"")},
      {"an escape the writer does not use", replaced("\"mount\":\"/\"", "\"mount\":\"\\/\"")},
  };
  // The unedited text parses, so each failure below comes from its one edit alone.
  ASSERT_TRUE(parse_sample_json(good).has_value());
  for (const auto& [name, text] : cases)
    EXPECT_FALSE(parse_sample_json(text).has_value()) << name << ": " << text;
}

// ---------------------------------------------------------------------------
// Reading a file's text back

TEST(PendingDecode, ATornLastRecordLosesOnlyItselfWhereverTheCutFalls) {
  const auto samples = samples_from(1000, 3);
  const std::string whole = file_of(samples);
  // Every length from the header alone to the last record without its newline.
  for (std::size_t cut = PENDING_FILE_HEADER.size(); cut < whole.size(); ++cut) {
    // Cuts run from the header alone up to the last record without its final newline, so each
    // record is cut at every byte, its newline included.
    const auto decoded = decode_pending(std::string_view(whole).substr(0, cut), BOUND);
    std::vector<std::int64_t> expected;
    std::size_t boundary = PENDING_FILE_HEADER.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      boundary += encode_pending_record(i + 1, samples[i]).size();
      // A record counts only when its newline is within the cut: a cut one byte before the first
      // record's newline keeps nothing.
      if (boundary <= cut) expected.push_back(samples[i].sampled_at);
    }
    EXPECT_EQ(times_of(decoded.samples), expected) << "cut at " << cut;
    std::size_t kept_bytes = PENDING_FILE_HEADER.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
      kept_bytes += encode_pending_record(i + 1, samples[i]).size();
    // set_aside is exactly the bytes from the end of the last whole record up to the cut; at a cut
    // equal to the header's size it is empty.
    EXPECT_EQ(decoded.set_aside, whole.substr(kept_bytes, cut - kept_bytes)) << "cut at " << cut;
  }
  const auto full = decode_pending(whole, BOUND);
  EXPECT_EQ(full.samples, samples);
  EXPECT_EQ(full.set_aside, "");
  // The sequence of the last whole record, 3 for records numbered 1–3 by file_of.
  EXPECT_EQ(full.last_sequence, 3u);
}

TEST(PendingDecode, DamagedLinesAreSetAsideAndTheWholeRecordsKept) {
  const auto samples = samples_from(1000, 4);
  const std::string whole = file_of(samples);
  const std::string second = encode_pending_record(2, samples[1]);
  const std::size_t second_at = whole.find(second);
  ASSERT_NE(second_at, std::string::npos);
  auto with_second = [&](const std::string& line) {
    std::string text = whole;
    return text.replace(second_at, second.size(), line);
  };
  std::string flipped = second;
  // One bit changes inside the second record, so its check no longer matches its body.
  flipped[40] ^= 0x01;
  std::string zeroed = second;
  // Zeros from byte 20 up to, but not including, the newline, so the line still ends where it did.
  std::fill(zeroed.begin() + 20, zeroed.end() - 1, '\0');
  // Drops the eight hex digits and the space, leaving the sequence number and the JSON.
  const std::string body = second.substr(9);
  struct Case {
    const char* name;
    std::string text;
    std::string set_aside;
  };
  // Each case but the last damages only the second record. The records after it still read, so the
  // expected times skip only 1001, and the damaged line itself is set aside.
  const std::vector<Case> cases = {
      {"a flipped bit", with_second(flipped), flipped},
      {"zeros where the data should be", with_second(zeroed), zeroed},
      {"a check of other bytes", with_second("00000000 " + body), "00000000 " + body},
      {"no check", with_second(body), body},
      {"an empty line", with_second("\n"), "\n"},
      {"a good check over a body that is no sample",
       with_second(fmt::format("{:08x} 2 {{}}\n", crc32("2 {}"))),
       fmt::format("{:08x} 2 {{}}\n", crc32("2 {}"))},
      {"zeros after the last record, as a power loss leaves them", whole + std::string(300, '\0'),
       std::string(300, '\0')},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_pending(c.text, BOUND);
    std::vector<std::int64_t> expected = {1000, 1002, 1003};
    // Trailing zeros harm no record, so all four are kept and only the 300 zero bytes are set
    // aside.
    if (std::string_view(c.name).starts_with("zeros after")) expected = {1000, 1001, 1002, 1003};
    EXPECT_EQ(times_of(decoded.samples), expected) << c.name;
    EXPECT_EQ(decoded.set_aside, c.set_aside) << c.name;
  }
}

TEST(PendingDecode, ForeignFilesAreSetAsideWhole) {
  const std::string state = "server = \"https://api.example.test\"\nagent_id = \"a\"\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a state file", state},
      {"JSON samples without the header", "{\"samples\":[" + example_sample_json(900) + "]}\n"},
      {"records without the header", encode_pending_record(1, example_sample(900))},
      {"a later version", "pelmora-agent pending 2\n" + encode_pending_record(1, example_sample(900))},
      {"a torn header", std::string(PENDING_FILE_HEADER.substr(0, 10))},
      {"binary", std::string("\x7f"
                             "ELF\x02\x01\x01\0\0\0",
                             10)},
  };
  // Without the exact header nothing in the text is read, even records that would check out on
  // their own, and the whole text is set aside.
  for (const auto& [name, text] : cases) {
    const auto decoded = decode_pending(text, BOUND);
    EXPECT_TRUE(decoded.samples.empty()) << name;
    EXPECT_EQ(decoded.set_aside, text) << name;
  }
  const auto empty = decode_pending("", BOUND);
  EXPECT_TRUE(empty.samples.empty());
  // An empty file gives no samples and no set-aside bytes, unlike a torn header, which is set
  // aside.
  EXPECT_EQ(empty.set_aside, "") << "an empty file holds nothing and nothing is wrong with it";
}

TEST(PendingDecode, ASampleIsNeverReadTwice) {
  const auto samples = samples_from(1000, 3);
  std::string text = file_of(samples);
  const std::string again = encode_pending_record(2, samples[1]);
  const std::string older = encode_pending_record(1, example_sample(5));
  // Record 2 again and then record 1: a record is kept only when its sequence is above the last
  // one kept.
  text += again + older;
  const auto decoded = decode_pending(text, BOUND);
  EXPECT_EQ(times_of(decoded.samples), (std::vector<std::int64_t>{1000, 1001, 1002}));
  EXPECT_EQ(decoded.set_aside, again + older);
  // The rejected records do not move last_sequence back or forward.
  EXPECT_EQ(decoded.last_sequence, 3u);
}

TEST(PendingDecode, KeepsTheNewestUpToTheBound) {
  struct Case {
    std::size_t records;
    std::size_t bound;
  };
  // 1440 of 1440 keeps all; 1441 and 1800 keep the newest 1440; 5 with a bound of 2 keeps times 3
  // and 4; 1 of 1 keeps it.
  for (const Case c : {Case{1440, 1440}, Case{1441, 1440}, Case{1800, 1440}, Case{5, 2}, Case{1, 1}}) {
    const auto decoded = decode_pending(file_of(samples_from(0, c.records), 40), c.bound);
    const std::size_t kept = std::min(c.records, c.bound);
    EXPECT_EQ(times_of(decoded.samples), times_from(static_cast<std::int64_t>(c.records - kept), kept))
        << c.records << " records, bound " << c.bound;
    // records counts every whole record read, including those dropped by the bound.
    EXPECT_EQ(decoded.records, c.records);
    // Numbering starts at 40, so 1800 records end at sequence 1839.
    EXPECT_EQ(decoded.last_sequence, 40 + c.records - 1);
    EXPECT_EQ(decoded.set_aside, "");
  }
}

// ---------------------------------------------------------------------------
// The file

TEST(PendingFileWrites, AppendsOnlyWhatIsNotStoredAndRemovesWhatWasDelivered) {
  TempDir dir;
  const auto path = dir / "pending";
  PendingFile file(path, BOUND);
  const auto samples = samples_from(1000, 6);
  const std::span<const Sample> all(samples);

  // Samples 1 and 2 pending after a failed push.
  EXPECT_FALSE(file.store(all.subspan(0, 2), 2).error);
  EXPECT_EQ(read_file(path), file_of({samples[0], samples[1]}));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  // Again with sample 3: only it is appended.
  EXPECT_FALSE(file.store(all.subspan(0, 3), 3).error);
  EXPECT_EQ(read_file(path), file_of({samples[0], samples[1], samples[2]}));
  // Nothing new: nothing written.
  const auto before = std::filesystem::last_write_time(path);
  EXPECT_FALSE(file.store(all.subspan(0, 3), 3).error);
  // An unchanged write time shows that store wrote nothing when no new sample was passed.
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  // stored_through is the number of the newest sample in the file.
  EXPECT_EQ(file.stored_through(), 3u);

  // 1–3 delivered while 4 was taken and stored: only 4 stays.
  EXPECT_FALSE(file.store(all.subspan(0, 4), 4).error);
  // Samples through 3 were delivered and sample 4 is still pending, so the file is rewritten to
  // hold record 4 alone, keeping its number.
  EXPECT_FALSE(file.delivered(3, all.subspan(3, 1), 4).error);
  EXPECT_EQ(read_file(path), file_of({samples[3]}, 4));
  // 4 and 5 delivered (5 was never stored): the file goes.
  EXPECT_FALSE(file.delivered(5, {}, 5).error);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(file.holds_samples());
  // Delivered again with no file: nothing to do.
  EXPECT_FALSE(file.delivered(5, {}, 5).error);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The next outage starts a new file, its numbers above the old ones.
  EXPECT_FALSE(file.store(all.subspan(5, 1), 6).error);
  EXPECT_EQ(read_file(path), file_of({samples[5]}, 6));
}

TEST(PendingFileWrites, ReadBackContinuesTheNumbersAndStoresNothingTwice) {
  TempDir dir;
  const auto path = dir / "pending";
  const auto samples = samples_from(1000, 5);
  // Records numbered 70–72, as an earlier run would have left them.
  write_file(path, file_of({samples[0], samples[1], samples[2]}, 70));
  PendingFile file(path, BOUND);
  const auto back = file.read_back();
  EXPECT_TRUE(back.found);
  EXPECT_FALSE(back.damage);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.samples, (std::vector<Sample>{samples[0], samples[1], samples[2]}));
  EXPECT_TRUE(file.holds_samples());
  // The caller numbers them 1–3 and adds 4 and 5: only those are appended.
  EXPECT_FALSE(file.store(samples, 5).error);
  std::string expected = file_of({samples[0], samples[1], samples[2]}, 70);
  expected += encode_pending_record(73, samples[3]) + encode_pending_record(74, samples[4]);
  EXPECT_EQ(read_file(path), expected);
  // A fresh PendingFile with no state in memory reads all five back in order.
  const auto again = PendingFile(path, BOUND).read_back();
  EXPECT_EQ(again.samples, samples);
}

TEST(PendingFileWrites, StaysNearTheBoundAndReadsBackTheNewest) {
  TempDir dir;
  const auto path = dir / "pending";
  const std::size_t bound = 40;
  PendingFile file(path, bound);
  std::vector<Sample> pending;
  std::size_t largest = 0;
  for (std::uint64_t n = 1; n <= 200; ++n) {
    pending.push_back(samples_from(static_cast<std::int64_t>(n), 1)[0]);
    // A sliding window like a caller's: at most `bound` samples pending, the oldest dropped first.
    if (pending.size() > bound) pending.erase(pending.begin());
    ASSERT_FALSE(file.store(pending, n).error) << n;
    largest = std::max(largest, record_lines(read_file(path)));
  }
  // With a bound of 40 the file may reach at most 50 records before it is cut back.
  EXPECT_LE(largest, bound + bound / 4) << "records pushed out by the bound do not pile up";
  EXPECT_GT(largest, bound) << "but the file is not rewritten on every write";
  const auto back = PendingFile(path, bound).read_back();
  // After 200 stores of a 40-sample window, the newest 40 are times 161 through 200.
  EXPECT_EQ(times_of(back.samples), times_from(161, 40));
  EXPECT_FALSE(back.damage);
}

TEST(PendingFileReadBack, DamageIsSetAsideOnceAndTheWholeRecordsStay) {
  TempDir dir;
  const auto path = dir / "pending";
  const auto samples = samples_from(1000, 3);
  const std::string whole = file_of(samples);
  // Cutting 20 bytes off the end tears only the third record.
  const std::string torn = whole.substr(0, whole.size() - 20);
  write_file(path, torn);
  PendingFile file(path, BOUND);
  const auto back = file.read_back();
  EXPECT_EQ(back.samples, (std::vector<Sample>{samples[0], samples[1]}));
  ASSERT_TRUE(back.damage);
  const std::string lost = torn.substr(file_of({samples[0], samples[1]}).size());
  // The damage text gives the count of bytes that did not read, here the third record's remaining
  // bytes.
  EXPECT_EQ(*back.damage, fmt::format("{} bytes unreadable", lost.size()));
  EXPECT_EQ(read_file(file.set_aside_path()), lost);
  // Bytes set aside go to the file's path with ".damaged" appended, mode 0600 like the file
  // itself.
  EXPECT_EQ(file.set_aside_path(), dir / "pending.damaged");
  EXPECT_EQ(mode_of(file.set_aside_path()) & 07777, 0600u);
  // After read_back the main file holds only the whole records, so the next start finds no damage.
  EXPECT_EQ(read_file(path), file_of({samples[0], samples[1]}));
  // The next start reads it cleanly, and new samples follow the whole ones.
  PendingFile next(path, BOUND);
  const auto clean = next.read_back();
  EXPECT_EQ(clean.samples.size(), 2u);
  EXPECT_FALSE(clean.damage);
  std::vector<Sample> pending = {samples[0], samples[1], samples[2]};
  // read_back returned two samples, so storing three appends just the third.
  EXPECT_FALSE(next.store(pending, 3).error);
  EXPECT_EQ(PendingFile(path, BOUND).read_back().samples, pending);
}

TEST(PendingFileReadBack, AForeignFileIsSetAsideAndRemoved) {
  TempDir dir;
  const auto path = dir / "agent.toml.pending";
  write_file(path, "server = \"x\"\n");
  PendingFile file(path, BOUND);
  const auto back = file.read_back();
  EXPECT_TRUE(back.found);
  EXPECT_TRUE(back.samples.empty());
  EXPECT_TRUE(back.damage);
  // The whole foreign text is set aside, and the original is removed because no record remains in
  // it.
  EXPECT_EQ(read_file(dir / "agent.toml.pending.damaged"), "server = \"x\"\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PendingFileReadBack, NoFileIsNothingPending) {
  TempDir dir;
  PendingFile file(dir / "pending", BOUND);
  const auto back = file.read_back();
  // A missing file is neither damage nor an error: found is false and nothing is pending.
  EXPECT_FALSE(back.found);
  EXPECT_TRUE(back.samples.empty());
  EXPECT_FALSE(back.damage);
  EXPECT_FALSE(back.error);
  EXPECT_FALSE(file.holds_samples());
}

TEST(PendingFileRules, SpecialFilesAreNeitherReadNorWritten) {
  TempDir dir;
  const auto fifo = dir / "pending";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PendingFile file(fifo, BOUND);
  const auto back = file.read_back();  // must not wait for a writer
  EXPECT_TRUE(back.found);
  // read_back checks the file type rather than opening the FIFO for reading, which would block
  // until a writer appears.
  EXPECT_EQ(back.error, "not a regular file");
  const auto samples = samples_from(1000, 2);
  const auto stored = file.store(samples, 2);
  // store reports the system error text of its failed call, here EEXIST, marks it as the first
  // failure, and leaves the FIFO in place.
  EXPECT_EQ(stored.error, "File exists (os error 17)");
  EXPECT_TRUE(stored.first_failure);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

  const auto directory = dir / "dir";
  std::filesystem::create_directory(directory);
  PendingFile in_the_way(directory, BOUND);
  // A directory at the path gives EISDIR from both reading and writing.
  EXPECT_EQ(in_the_way.read_back().error, "Is a directory (os error 21)");
  EXPECT_EQ(in_the_way.store(samples, 2).error, "Is a directory (os error 21)");
}

TEST(PendingFileRules, AnotherUsersLinkOrFileIsNotFollowedOrRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links and files owned by another user";
  const uid_t other = 65534;
  TempDir dir;
  // A world-writable directory with the sticky bit, where the link and the file can belong to
  // another user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const auto victim = dir / "victim";
  write_file(victim, "victim");
  const auto link = dir / "pending";
  std::filesystem::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), other, other), 0);
  PendingFile file(link, BOUND);
  // The link, owned by another user and pointing at a file of this one, is refused with EACCES on
  // read; the store fails too and the target's text is unchanged.
  EXPECT_EQ(file.read_back().error, "Permission denied (os error 13)");
  EXPECT_TRUE(file.store(samples_from(1, 1), 1).error);
  EXPECT_EQ(read_file(victim), "victim");

  const auto planted = dir / "planted";
  write_file(planted, file_of(samples_from(1, 2)));
  ASSERT_EQ(::chown(planted.c_str(), other, other), 0);
  // A well-formed file owned by another user is refused with EACCES and gives no samples.
  const auto back = PendingFile(planted, BOUND).read_back();
  EXPECT_TRUE(back.samples.empty()) << "samples someone else wrote are not sent with this agent's token";
  EXPECT_EQ(back.error, "Permission denied (os error 13)");
}

// Each write in a child whose file size limit stops it part-way, as a full
// disk would; what the file held before must read back unchanged.
TEST(PendingFileRules, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::size_t before;  // samples stored before the limit
    std::size_t after;   // samples pending when the write fails
    std::size_t bound;   // a small bound makes the write a rewrite
    std::size_t room;    // bytes the file may grow by (from its start for a new file)
  };
  const std::vector<Case> cases = {
      {"an append", 3, 10, BOUND, 100},
      {"the file's creation", 0, 4, BOUND, 100},
      {"a rewrite at the bound", 5, 7, 5, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "pending";
    const auto samples = samples_from(1000, c.after);
    const std::span<const Sample> all(samples);
    std::string before;
    if (c.before > 0) {
      PendingFile file(path, c.bound);
      ASSERT_FALSE(file.store(all.subspan(0, c.before), c.before).error) << c.name;
      before = read_file(path);
    }
    const std::string outcome = in_child([&] {
      PendingFile file(path, c.bound);
      // read_back first, so the PendingFile knows what the file holds; any mismatch returns a text
      // that fails the expected outcome.
      if (file.read_back().samples.size() != c.before) return std::string("read back");
      ::signal(SIGXFSZ, SIG_IGN);
      // The file may grow by `room` bytes past its current size. With room 0 the limit is 100
      // bytes in all, which makes the rewrite at the bound fail part-way.
      const rlim_t most = c.room == 0 ? 100 : before.size() + c.room;
      const rlimit limit{most, most};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
      // The newest min(size, bound) samples, as a caller holding at most `bound` would pass; for
      // the rewrite case that is the last five of seven.
      const auto first = file.store(all.subspan(all.size() - std::min(all.size(), c.bound)), c.after);
      // The same store again: it fails again, but first_failure is set only on the first, so the
      // agent warns once per outage.
      const auto second = file.store(all.subspan(all.size() - std::min(all.size(), c.bound)), c.after);
      return first.error.value_or("stored") + (first.first_failure ? " first" : "") + "|" +
             second.error.value_or("stored") + (second.first_failure ? " first" : "");
    });
    EXPECT_EQ(outcome, "File too large (os error 27) first|File too large (os error 27)") << c.name;
    if (c.before == 0) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    } else {
      // The failed writes left the earlier content byte for byte, or no file at all when none
      // existed before.
      EXPECT_EQ(read_file(path), before) << c.name;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename());
    // Only the pending file, or nothing, stays: a failed rewrite leaves no temporary file in the
    // directory.
    EXPECT_EQ(names.size(), c.before > 0 ? 1u : 0u) << c.name << ": no temporary file stays behind";
  }
}

TEST(PendingFileRules, AReadOnlyDirectoryCostsTheWriteOnly) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  const uid_t other = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root, the directory goes to another user, and the child takes that identity, since
    // permission bits do not stop root.
    ASSERT_EQ(::chown(locked.c_str(), other, other), 0);
  }
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const std::string outcome = in_child([&] {
    // Root writes anywhere: the directory's owner without root cannot.
    if (root && (::setgid(other) != 0 || ::setuid(other) != 0)) return std::string("setuid");
    PendingFile file(locked / "pending", BOUND);
    const auto stored = file.store(samples_from(1, 2), 2);
    const auto delivered = file.delivered(2, {}, 2);
    return stored.error.value_or("stored") + "|" + delivered.error.value_or("nothing to remove");
  });
  // The store fails with EACCES, while delivered with no file reports no error, so a read-only
  // directory costs the write and nothing else.
  EXPECT_EQ(outcome, "Permission denied (os error 13)|nothing to remove");
}

// ---------------------------------------------------------------------------
// The built binary: outages, restarts and what reaches the server

using namespace std::chrono_literals;

// NO_COLOR keeps colour codes out of the output, so the substring and regex checks see plain text.
const test::Env RUN_ENV = {{"NO_COLOR", "1"}};

std::vector<std::string> run_args(const std::filesystem::path& state) {
  return {"run", "--state", state.string()};
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Searching again from one past each match counts overlapping matches: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Every sample the server has seen, and how many 2xx answers carried each.
struct Deliveries {
  std::set<std::string> seen;
  std::map<std::string, int> delivered;
};

// `from` skips earlier requests, so a count can cover just the run after a restart. A sample
// counts as delivered once per 2xx answer.
Deliveries deliveries(const std::vector<test::RecordedRequest>& requests, std::size_t from = 0) {
  Deliveries out;
  for (std::size_t i = from; i < requests.size(); ++i) {
    for (const auto& sample : test::samples_in(requests[i])) {
      out.seen.insert(sample);
      if (requests[i].answered >= 200 && requests[i].answered <= 299) ++out.delivered[sample];
    }
  }
  return out;
}

// Waits until `done` holds, polling; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition that holds on the last poll still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PendingAcrossRestarts, EverySampleOfAnOutageArrivesOnceAfterAStopAndARestart) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"killed", SIGKILL}, Case{"terminated", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::LoopbackServer server;
    server.set_fallback(test::Reply{.status = 503});
    const auto state = test::write_run_state(dir, server.url("/ingest"), 1, 1);
    const auto pending = dir / "agent.toml.pending";
    std::string first_out;
    {
      // The first agent lives in this block, so it is stopped and gone before the restart below.
      test::AgentProcess agent(run_args(state), RUN_ENV);
      ASSERT_TRUE(server.wait_for_requests(3, 30s));
      const auto result = agent.stop(c.signal);
      first_out = result.out;
    }
    const auto before = server.requests();
    const auto left = test::samples_in_file(pending);
    // Every sample the agent took before the stop: those the server saw in failed pushes and those
    // in the file.
    std::set<std::string> taken = deliveries(before).seen;
    taken.insert(left.begin(), left.end());
    ASSERT_GE(taken.size(), 3u);
    // The server answered only 503, so none of them counts as delivered yet.
    EXPECT_TRUE(deliveries(before).delivered.empty());
    if (c.signal == SIGTERM) {
      // The last push failed too: everything pending is in the file, nothing dropped.
      EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), taken);
      EXPECT_TRUE(std::regex_search(first_out, std::regex("pelmora-agent stop signal=SIGTERM delivered=0 "
                                                          "dropped=0 kept=" +
                                                          std::to_string(left.size()))))
          << first_out;
    }

    server.set_fallback(test::Reply{.status = 200});
    test::AgentProcess agent(run_args(state), RUN_ENV);
    // Read back before the first push, whose batch carries them all.
    const std::string out = agent.wait_for_output(
        [](const std::string& text) {
          // Waits for the log line read_back produces at start, so the count of read-back samples
          // is checked before any push.
          return text.find("gepufferte Samples übernommen") != std::string::npos;
        },
        30s);
    EXPECT_NE(out.find("INFO pelmora_agent: gepufferte Samples übernommen file=" + pending.string() +
                       " pending=" + std::to_string(left.size())),
              std::string::npos)
        << out;
    ASSERT_TRUE(eventually([&] {
      const auto after = deliveries(server.requests(), before.size()).delivered;
      return std::all_of(taken.begin(), taken.end(),
                         [&](const std::string& s) { return after.count(s) > 0; });
    })) << "every sample taken before the stop arrives";
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(pending); })) << "and leaves the file";
    const auto result = agent.stop(SIGTERM);
    const auto after = deliveries(server.requests(), before.size());
    // Each sample was delivered exactly once after the restart, none twice.
    for (const auto& [sample, times] : after.delivered) EXPECT_EQ(times, 1) << sample;
    EXPECT_EQ(count_of(result.out, "WARN"), 0u) << result.out;
    EXPECT_FALSE(std::filesystem::exists(pending)) << "a healthy stop leaves no file";
  }
}

TEST(PendingAcrossRestarts, AFullFileAndNewSamplesKeepTheNewest) {
  TempDir dir;
  test::LoopbackServer server;
  const auto state = test::write_run_state(dir, server.url("/ingest"), 60, 300);
  const auto pending = dir / "agent.toml.pending";
  const auto written = samples_from(1, 1440);
  // A full file numbered from 9000, with sample times 1 to 1440, far in the past.
  write_file(pending, file_of(written, 9000));
  test::AgentProcess agent(run_args(state), RUN_ENV);
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  const auto samples = test::samples_in(server.requests()[0]);
  ASSERT_EQ(samples.size(), 1440u) << "the oldest read back gives way to the new sample";
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < written.size(); ++i) {
    JsonWriter writer;
    write_sample(writer, written[i]);
    // Each expected sample is parsed and dumped with ordered_json, which keeps key order, so it is
    // compared in the same text form as the pushed samples.
    expected.push_back(nlohmann::ordered_json::parse(writer.view()).dump());
  }
  // The file's samples in order, exactly as they were taken, then the new one.
  EXPECT_EQ(std::vector<std::string>(samples.begin(), samples.end() - 1), expected);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The file's samples carry times near the epoch, so a time within 60 seconds of now can only be
  // the sample taken by this run.
  EXPECT_LE(std::abs(nlohmann::json::parse(samples.back()).at("sampled_at").get<std::int64_t>() - now), 60)
      << "the last is the new sample";
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(pending); }));
  const auto result = agent.stop(SIGTERM);
  // The read-back line appears once with the full count, not again at later pushes.
  EXPECT_EQ(count_of(result.out, "gepufferte Samples übernommen file=" + pending.string() + " pending=1440"),
            1u)
      << result.out;
}

TEST(PendingAcrossRestarts, ATornOrForeignFileCostsOnlyWhatDoesNotRead) {
  const auto samples = samples_from(1000, 3);
  const std::string whole = file_of(samples);
  struct Case {
    const char* name;
    std::string content;
    std::size_t kept;
  };
  // Torn by 30 bytes keeps two whole records; a foreign text keeps none and is set aside whole.
  const std::vector<Case> cases = {
      {"torn", whole.substr(0, whole.size() - 30), 2},
      {"foreign", "server = \"https://api.pelmora.test\"\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::LoopbackServer server;
    const auto state = test::write_run_state(dir, server.url("/ingest"), 60, 300);
    const auto pending = dir / "agent.toml.pending";
    write_file(pending, c.content);
    test::AgentProcess agent(run_args(state), RUN_ENV);
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    const auto pushed = test::samples_in(server.requests()[0]);
    // The first push holds the kept records plus the first sample of the new run.
    EXPECT_EQ(pushed.size(), c.kept + 1) << "the whole records and the first new sample";
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(pending); }));
    const auto result = agent.stop(SIGTERM);
    const std::string aside = pending.string() + ".damaged";
    EXPECT_EQ(count_of(result.out, "WARN"), 1u) << result.out;
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex("WARN pelmora_agent: Puffer-Datei beschädigt — Unlesbares beiseitegelegt file=" +
                   pending.string() + " aside=" + aside + " kept=" + std::to_string(c.kept) +
                   " error=\\d+ bytes unreadable\n")))
        << result.out;
    // The read-back line is logged only when a record was kept.
    EXPECT_EQ(count_of(result.out, "gepufferte Samples übernommen"), c.kept > 0 ? 1u : 0u) << result.out;
    // Bytes past the whole records are what was set aside; for the foreign text that is all of it.
    const std::size_t readable =
        c.kept > 0 ? file_of({samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(c.kept)}).size()
                   : 0;
    EXPECT_EQ(read_file(aside), c.content.substr(readable)) << "what did not read is set aside";
  }
}

TEST(PendingAcrossRestarts, AFullDiskCostsOneWarningAndNoSample) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a mount namespace";
  TempDir dir;
  const auto runtime = dir / "run";
  std::filesystem::create_directory(runtime);
  // The state lives outside the runtime directory, so only the pending file is on the 4 KiB file
  // system.
  const auto state_dir = std::make_unique<TempDir>();
  // All in a child with a mount namespace of its own, so the small file
  // system is seen by it alone.
  const std::string outcome = in_child([&]() -> std::string {
    // A private recursive root keeps the tmpfs mount from reaching the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no mount namespace";
    if (::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) return "mount";
    test::LoopbackServer server;
    server.set_fallback(test::Reply{.status = 503});
    const auto state = test::write_run_state(*state_dir, server.url("/ingest"), 1, 1);
    const test::FakeEnvironment environment{{"RUNTIME_DIRECTORY", runtime.string()}};
    // A sample every 20 ms, so the file fills up at once, and a wall clock
    // a second further on at every reading, so each sample has a stamp of
    // its own. (One that ran a second per 20 ms gave two ticks served late
    // together the same stamp, and their readings can be equal too: the
    // same sample to the check below.)
    Clock clock;
    // The counter sits behind a shared_ptr, so every copy of the clock shares it; fetch_add
    // returns the value before the increment, giving start+0 s, start+1 s and so on.
    clock.wall = [wall_start = WallClock::now(), readings = std::make_shared<std::atomic<int>>(0)] {
      return wall_start + std::chrono::seconds(readings->fetch_add(1));
    };
    test::InProcessRun run(state, environment.lookup(), clock, 20ms);
    const auto logged = [&] {
      std::string text;
      for (const std::string& line : run.events()) text += line;
      return text;
    };
    const std::string warned =
        "Puffer-Datei nicht schreibbar — Samples bleiben im Speicher file=" + (runtime / "pending").string() +
        " error=No space left on device (os error 28)";
    // The file fills up; the pushes go on failing for a while after that.
    eventually([&] {
      const std::string text = logged();
      const auto at = text.find(warned);
      return at != std::string::npos && count_of(text.substr(at), "push fehlgeschlagen") >= 3;
    });
    if (count_of(logged(), warned) != 1) return "the warning is not there once:\n" + logged();
    server.set_fallback(test::Reply{.status = 200});
    const std::size_t before = server.requests().size();
    // Waits for one push the server answered with 200 after the switch, so the buffered samples
    // have had a chance to go out.
    if (!eventually(
            [&] { return server.requests().size() > before && server.requests().back().answered == 200; }))
      return "no delivery";
    if (run.stop(SIGTERM) != SIGTERM) return "the run did not end on SIGTERM";
    const auto all = deliveries(server.requests());
    // Every sample the server ever saw must have been delivered exactly once; the samples held
    // only in memory while the disk was full are not lost.
    for (const auto& sample : all.seen) {
      const auto found = all.delivered.find(sample);
      if (found == all.delivered.end()) return "lost: " + sample;
      if (found->second != 1) return "twice: " + sample;
    }
    if (count_of(logged(), "Puffer-Datei nicht schreibbar") != 1) return "more warnings:\n" + logged();
    // The delivery removed the file even though writing it had failed.
    if (std::filesystem::exists(runtime / "pending")) return "the file stays after the delivery";
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace pelmora
