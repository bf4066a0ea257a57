#include "sampler_parsers.hpp"

#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "in_process_run.hpp"
#include "kernel_file.hpp"
#include "loopback.hpp"
#include "mount_collector.hpp"
#include "sample_json.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
const std::filesystem::path DATA = std::filesystem::path(PELMORA_TEST_DATA) / "sampler";

SamplerSystem fixture_system(const std::filesystem::path& root, test::FakeStatvfs& fs, test::FakeClock& clock,
                             std::optional<std::uint64_t> sysinfo_uptime = std::nullopt) {
  SamplerSystem system;
  system.root = root.string();
  system.statvfs = fs.fn();
  system.monotonic_now = clock.clock().monotonic;
  system.sysinfo_uptime = [sysinfo_uptime] { return sysinfo_uptime; };
  return system;
}

std::vector<std::string> mounts_of(const std::vector<DiskUsage>& disks) {
  std::vector<std::string> mounts;
  mounts.reserve(disks.size());
  for (const DiskUsage& d : disks) mounts.push_back(d.mount);
  return mounts;
}

// ---------------------------------------------------------------------------
// CPU

TEST(ParseProcStatCpu, ReadsTheAggregateLineOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CpuCounters> expected;
  };
  const std::vector<Case> cases = {
      {"ten counters, two spaces after cpu", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 9 9 9 9 9 9 9 9 9 9\n",
       CpuCounters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"older kernels with four counters", "cpu 300 100 100 500\n", CpuCounters{300, 100, 100, 500}},
      {"runs of spaces between numbers", "cpu 1    2  3\n", CpuCounters{1, 2, 3}},
      {"an eleventh number is ignored", "cpu 1 2 3 4 5 6 7 8 9 10 11\n",
       CpuCounters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a malformed number counts as 0", "cpu 1 x2 3\n", CpuCounters{1, 0, 3}},
      {"no newline at the end", "cpu 5 6", CpuCounters{5, 6}},
      {"the largest counter", "cpu 18446744073709551615\n", CpuCounters{U64_MAX}},
      {"no numbers", "cpu \n", CpuCounters{}},
      {"a per-CPU line first", "cpu0 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
      {"cpu without a space", "cpu\n", std::nullopt},
      {"another line first", "intr 1 2 3\ncpu 1 2 3 4\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_stat_cpu(c.text), c.expected);
  }
}

TEST(WithoutGuest, TakesGuestOutOfUserAndNiceFlooredAtZero) {
  EXPECT_EQ(without_guest(CpuCounters{100, 50, 3, 4, 5, 6, 7, 8, 40, 20}),
            (CpuCounters{60, 30, 3, 4, 5, 6, 7, 8, 40, 20}));
  EXPECT_EQ(without_guest(CpuCounters{10, 5, 0, 0, 0, 0, 0, 0, 40, 20}),
            (CpuCounters{0, 0, 0, 0, 0, 0, 0, 0, 40, 20}));
}

TEST(CpuUsage, SinglePrecisionInTheStatedOrderFlooredAndCapped) {
  struct Case {
    const char* name;
    CpuCounters old_set;
    CpuCounters new_set;
    float expected;
  };
  const CpuCounters zero{};
  const std::vector<Case> cases = {
      // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
      {"average since boot", zero, {30, 10, 5, 50, 0, 2, 3, 0, 0, 0}, 50.0f},
      {"idle and iowait are the only time not in use", zero, {0, 0, 0, 60, 40, 0, 0, 0, 0, 0}, 0.0f},
      {"steal and guest count as use", zero, {0, 0, 0, 50, 0, 0, 0, 30, 15, 5}, 50.0f},
      // The figure of the same busy share depends on how it is split, because
      // each term is divided and summed in float: one third as 8 of 24 ticks
      // in system and steal is 100.0f / 3.0f, as 1 of 3 user ticks it is not.
      {"one third from system and steal", zero, {0, 0, 1, 16, 0, 0, 0, 7, 0, 0}, 100.0f / 3.0f},
      {"one third from user alone", zero, {1, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 33.333335876464844f},
      // Steal and guest are added before their division: 5 of 6 ticks that
      // way differ in the last bit from steal and guest divided apart.
      {"steal plus guest divided once", zero, {0, 0, 0, 1, 0, 0, 0, 2, 3, 0}, 83.333328247070312f},
      {"system divided apart from steal plus guest",
       zero,
       {0, 0, 1, 1, 0, 0, 0, 1, 3, 0},
       83.333335876464844f},
      {"differences between two readings",
       {100, 0, 100, 800, 0, 0, 0, 0, 0, 0},
       {100, 0, 110, 850, 0, 0, 0, 0, 0, 0},
       16.666667938232422f},
      {"a counter going backwards counts as 0",
       {100, 0, 0, 100, 0, 0, 0, 0, 0, 0},
       {50, 0, 10, 200, 0, 0, 0, 0, 0, 0},
       100.0f * (10.0f / 60.0f)},
      {"no change at all", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 0.0f},
      {"total not growing divides by 1",
       {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 999, 0, 0, 0, 0, 0, 0},
       0.0f},
      {"total not growing with one busy tick is 100",
       {10, 0, 0, 100, 0, 0, 0, 0, 0, 0},
       {11, 0, 0, 90, 0, 0, 0, 0, 0, 0},
       100.0f},
      {"busy beyond the total is capped",
       {0, 0, 0, 100, 0, 0, 0, 0, 0, 0},
       {50, 0, 0, 60, 0, 0, 0, 0, 0, 0},
       100.0f},
      // The new total saturates at 2^64 - 1, so the divisor stays 100 rather
      // than wrapping to a small total that would give 1.
      {"saturating totals",
       {0, 0, 0, U64_MAX - 100, 0, 0, 0, 0, 0, 0},
       {10, 0, 0, U64_MAX - 100, 200, 0, 0, 0, 0, 0},
       10.0f},
      // system + irq saturates; wrapping would make it 9 and the share tiny.
      {"saturating system time",
       {0, 0, 5, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, U64_MAX, 0, 0, 10, 0, 0, 0, 0},
       100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu_usage(c.old_set, c.new_set), c.expected);
  }
}

TEST(CpuUsage, GuestTimeInsideUserIsCountedOnce) {
  // user 100 includes 40 guest ticks, nice 30 includes 10: busy is 130 of 230
  // (counted twice it would be 180 of 280).
  const auto read = parse_proc_stat_cpu("cpu 100 30 0 100 0 0 0 0 40 10\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(cpu_usage(CpuCounters{}, without_guest(*read)),
            100.0f * (20.0f / 230.0f + 60.0f / 230.0f + 0.0f + 50.0f / 230.0f));
  EXPECT_NE(cpu_usage(CpuCounters{}, *read), cpu_usage(CpuCounters{}, without_guest(*read)));
}

// The sampler reads /proc/stat at most every 200 ms of monotonic time.
TEST(MetricsSampler, CpuIsReadAgainOnlyAfter200Milliseconds) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  const auto stat = root / "proc/stat";
  test::write_file(stat, "cpu 50 0 0 50 0 0 0 0 0 0\n");
  test::FakeStatvfs fs;
  test::FakeClock clock = test::FakeClock::stopped();
  MetricsSampler sampler(fixture_system(root.path(), fs, clock));

  struct Step {
    const char* name;
    milliseconds at;
    const char* stat_text;  // written before the reading; nullptr keeps the file
    double expected_cpu_pct;
  };
  const std::vector<Step> steps = {
      {"the reading at construction is the average since boot", milliseconds(0), nullptr, 50.0},
      {"199 ms later the file is not read", milliseconds(199), "cpu 50 0 0 150 0 0 0 0 0 0\n", 50.0},
      {"200 ms after the last reading it is", milliseconds(200), nullptr, 0.0},
      {"a first line without the aggregate keeps the usage", milliseconds(400), "intr 5\n", 0.0},
      {"and counts as a CPU reading", milliseconds(500), "cpu 150 0 0 150 0 0 0 0 0 0\n", 0.0},
      {"the next reading is relative to the last good one", milliseconds(600), nullptr, 100.0},
      {"counters going backwards give 0, not a wrapped figure", milliseconds(900),
       "cpu 10 0 0 250 0 0 0 0 0 0\n", 0.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.stat_text != nullptr) test::write_file(stat, step.stat_text);
    clock.advance(steady_clock::time_point(step.at) - clock.monotonic());
    EXPECT_EQ(sampler.read_metrics().cpu_pct, step.expected_cpu_pct);
  }
}

TEST(MetricsSampler, CpuPctCarriesTheFloatFigureWidened) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  test::write_file(root / "proc/stat", "cpu 0 0 1 16 0 0 0 7 0 0\n");
  test::FakeStatvfs fs;
  test::FakeClock clock = test::FakeClock::stopped();
  MetricsSampler sampler(fixture_system(root.path(), fs, clock));
  EXPECT_EQ(sampler.read_metrics().cpu_pct, 33.33333206176758);
}

// ---------------------------------------------------------------------------
// Memory

constexpr std::uint64_t KIB = 1024;

TEST(Meminfo, FiguresFromOneOrMoreReadings) {
  struct Case {
    const char* name;
    std::vector<std::string> readings;  // applied in turn; "" stands for an unreadable file
    MemoryFigures expected;
  };
  const std::vector<Case> cases = {
      {"with MemAvailable",
       {"MemTotal: 800 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\nCached: 20 kB\n"
        "SwapTotal: 400 kB\nSwapFree: 300 kB\n"},
       {800 * KIB, 200 * KIB, 25.0, 400 * KIB, 100 * KIB}},
      {"without MemAvailable the estimate from free, buffers, cached, reclaimable and shmem",
       {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 300 kB\nShmem: 200 kB\nSReclaimable: 50 "
        "kB\n"},
       {1000 * KIB, 700 * KIB, 70.0, 0, 0}},
      {"shmem above the rest leaves nothing available",
       {"MemTotal: 1000 kB\nMemFree: 10 kB\nShmem: 200 kB\n"},
       {1000 * KIB, 1000 * KIB, 100.0, 0, 0}},
      {"MemTotal of 0", {"MemTotal: 0 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n"}, {0, 0, 0.0, 0, 0}},
      {"no swap",
       {"MemTotal: 4 kB\nMemAvailable: 1 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"},
       {4096, 3072, 75.0, 0, 0}},
      {"only the nine names count, matched exactly",
       {"MemTotal: 100 kB\nMemAvailable: 100 kB\n MemAvailable: 1 kB\nMemAvailableX: 1 kB\nmemavailable: 1 "
        "kB\n"
        "SwapCached: 5 kB\nSwapTotal: 8 kB\nSwapFree: 8 kB\nActive(file): 1 kB\n"},
       {100 * KIB, 0, 0.0, 8 * KIB, 0}},
      {"values that do not parse are skipped",
       {"MemTotal: 100 kB\nMemTotal: lots\nSwapTotal:\nMemAvailable: 50 kB\n"},
       {100 * KIB, 50 * KIB, 50.0, 0, 0}},
      // A MemAvailable that does not parse counts as none in that reading, so
      // the available figure is derived (here 0) rather than kept.
      {"a MemAvailable that does not parse is derived",
       {"MemTotal: 100 kB\nMemAvailable: 50 kB\n", "MemTotal: 100 kB\nMemAvailable: -5 kB\n"},
       {100 * KIB, 100 * KIB, 100.0, 0, 0}},
      {"white space around the value and no unit",
       {"MemTotal:\t  \t2048\r\nMemAvailable:1024\n"},
       {2048 * KIB, 1024 * KIB, 50.0, 0, 0}},
      {"the last line of a name wins",
       {"MemTotal: 10 kB\nMemAvailable: 5 kB\nMemTotal: 20 kB\n"},
       {20 * KIB, 15 * KIB, 75.0, 0, 0}},
      {"KiB times 1024 saturates",
       {"MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n"},
       {U64_MAX, U64_MAX, 100.0, 0, 0}},
      {"a name missing from a later reading keeps its figure",
       {"MemTotal: 100 kB\nMemAvailable: 50 kB\nSwapTotal: 10 kB\nSwapFree: 4 kB\n",
        "MemTotal: 200 kB\nMemAvailable: 50 kB\n"},
       {200 * KIB, 150 * KIB, 75.0, 10 * KIB, 6 * KIB}},
      // The file read last could not be read: the figures stay, and the
      // available one is derived from them instead of the MemAvailable read
      // before (600 KiB), here 100 + 10 + 20 = 130 KiB.
      {"an unreadable file derives the available figure",
       {"MemTotal: 800 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\nCached: 20 kB\n", ""},
       {800 * KIB, 670 * KIB, 83.75, 0, 0}},
      {"all zero before any successful reading", {""}, {0, 0, 0.0, 0, 0}},
      {"more free swap than swap gives 0 used", {"SwapTotal: 4 kB\nSwapFree: 8 kB\n"}, {0, 0, 0.0, 4096, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state;
    for (const std::string& text : c.readings) apply_meminfo(text, state);
    EXPECT_EQ(memory_figures(state), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Load averages and uptime

TEST(ParseLoadavg, FirstThreePiecesOrZero) {
  struct Case {
    std::string text;
    LoadAverages expected;
  };
  const std::vector<Case> cases = {
      {"0.52 0.58 0.59 2/1234 56789\n", {0.52, 0.58, 0.59}},
      {"  12.00 7.25 3.5 1/1 1  \n", {12.0, 7.25, 3.5}},
      {"0.52 0.58\n", {0.52, 0.58, 0.0}},
      {"0.52  0.58 0.59\n", {0.52, 0.0, 0.58}},  // split at single spaces
      {"0.52 abc 0.59\n", {0.52, 0.0, 0.59}},
      {"0.52x 1 2\n", {0.0, 1.0, 2.0}},
      {"inf nan 1e400\n", {0.0, 0.0, 0.0}},
      {"", {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loadavg(c.text), c.expected);
  }
}

TEST(ParseUptime, WholeSecondsBeforeTheFirstDot) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"350735.47 234388.90\n", 350735},
      {"0.99 0.10\n", 0},
      {"18446744073709551615.00 1.00\n", U64_MAX},
      {"18446744073709551616.00 1.00\n", std::nullopt},
      {"7200\n", std::nullopt},  // no dot: the whole text, newline included
      {".5 1.0\n", std::nullopt},
      {"-5.0 1.0\n", std::nullopt},
      {" 5.0 1.0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_uptime(c.text), c.expected);
  }
}

// ---------------------------------------------------------------------------
// File systems

TEST(DecodeMountEscapes, EachEscapeOnceLeftToRight) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"(/mnt/my\040disk)", "/mnt/my disk"},
      {R"(/mnt/a\134040)", R"(/mnt/a\040)"},
      {R"(/mnt/tab\011nl\012bs\134)", "/mnt/tab\tnl\nbs\\"},
      {R"(\040\040)", "  "},
      {R"(/mnt/\043hash)", R"(/mnt/\043hash)"},  // not one of the four
      {R"(/mnt/\04)", R"(/mnt/\04)"},
      {R"(/mnt/trailing\)", R"(/mnt/trailing\)"},
      {R"(/mnt/\\040)", R"(/mnt/\ )"},
      {"/plain", "/plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decode_mount_escapes(c.raw), c.decoded);
  }
}

// The lines of /proc/mounts as the collector splits them.
std::vector<MountLine> mount_lines(std::string_view proc_mounts) {
  std::vector<MountLine> lines;
  for_each_line(proc_mounts, [&](std::string_view line) { lines.push_back(split_mount_line(line)); });
  return lines;
}

TEST(MountLines, FieldsSplitAtRunsOfWhiteSpace) {
  EXPECT_THAT(mount_lines("/dev/sda1 / ext4 rw 0 0\n  dev\t\t/boot   vfat\nonly\n\ntwo fields\n"),
              ElementsAre(MountLine{"/dev/sda1", "/", "ext4"}, MountLine{"dev", "/boot", "vfat"},
                          MountLine{"only", "", ""}, MountLine{"", "", ""}, MountLine{"two", "fields", ""}));
  EXPECT_THAT(mount_lines("a b c"), ElementsAre(MountLine{"a", "b", "c"}));
  EXPECT_THAT(mount_lines(""), ElementsAre());
}

TEST(MountIsReported, TypeAndTextTests) {
  struct Case {
    std::string device;
    std::string mount_point;
    std::string type;
    bool reported;
  };
  std::vector<Case> cases = {
      {"/dev/sda1", "/", "ext4", true},
      {"overlay", "/", "overlay", true},
      {"/dev/sda1", "/boot", "vfat", true},
      {"none", "/mnt/scratch", "ramfs", true},
      {"/dev/sdb1", "/system", "ext4", false},
      {"/dev/sdb1", "/sys", "ext4", false},
      {"/dev/sdb1", "/procdata", "ext4", false},
      {"/dev/sdb1", "/runner", "ext4", false},
      {"/dev/sdb1", "/run/user/1000", "fuse.gvfsd-fuse", false},
      {"/dev/sdb1", "/run/media/usb", "vfat", true},
      {"/dev/sdb1", "/run/mediafiles", "ext4", true},  // a text test: begins with /run/media
      {"/dev/sdb1", "/srv/sys", "ext4", true},
      {"sunrpc", "/var/lib/nfs/rpc", "ext4", false},
      {"sunrpcx", "/data", "ext4", false},
      {"my-sunrpc", "/data", "ext4", true},
      {"/dev/sdb1", "/data", "TMPFS", true},
      {"/dev/sdb1", "/data", "nfs3", true},
      {"/dev/sdb1", "/data", "", true},
  };
  for (const char* type :
       {"rootfs", "sysfs", "proc", "devtmpfs", "cgroup", "cgroup2", "pstore", "squashfs", "rpc_pipefs",
        "iso9660", "devpts", "hugetlbfs", "mqueue", "tmpfs", "cifs", "nfs", "nfs4", "autofs"}) {
    cases.push_back({"dev", "/data", type, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " " + c.mount_point + " " + c.type);
    EXPECT_EQ(mount_is_reported(c.device, c.mount_point, c.type), c.reported);
  }
}

TEST(DiskUsage, FiguresFromStatvfs) {
  struct Case {
    const char* name;
    std::optional<FsSize> size;
    std::uint64_t total;
    std::uint64_t used;
    double pct;
  };
  const std::vector<Case> cases = {
      {"used against the space left to unprivileged users", FsSize{4096, 1000, 750}, 4096000, 1024000, 25.0},
      {"no space left", FsSize{1024, 10, 0}, 10240, 10240, 100.0},
      {"more available than total", FsSize{1024, 10, 20}, 10240, 0, 0.0},
      {"products saturate", FsSize{1ull << 32, 1ull << 33, 1ull << 31}, U64_MAX, U64_MAX - (1ull << 63),
       50.0},
      {"no blocks", FsSize{4096, 0, 0}, 0, 0, 0.0},
      {"no block size", FsSize{0, 1000, 1000}, 0, 0, 0.0},
      {"statvfs failed", std::nullopt, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskUsage disk = disk_usage("/data", c.size);
    EXPECT_EQ(disk, (DiskUsage{"/data", c.total, c.used, c.pct, std::nullopt}));
  }
}

TEST(MountCollector, FiltersDecodesAndKeepsTheFirstOfEachMountPoint) {
  struct Case {
    const char* name;
    std::string proc_mounts;
    std::vector<std::string> expected_mounts;
    std::vector<std::string> expected_statvfs_paths;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}, {}},
      {"escaped space", "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n", {"/mnt/my disk"}, {"/mnt/my disk"}},
      {"escaped backslash before digits",
       "/dev/sdb1 /mnt/a\\134040 ext4 rw 0 0\n",
       {"/mnt/a\\040"},
       {"/mnt/a\\040"}},
      {"prefix tests on the text",
       "d /system ext4 rw\nd /procdata ext4 rw\nd /runner ext4 rw\nd /run/user/1000 ext4 rw\n"
       "d /run/media/usb vfat rw\nd /srv ext4 rw\n",
       {"/run/media/usb", "/srv"},
       {"/run/media/usb", "/srv"}},
      // The escape is decoded before the tests: "/\163ys" is not an escape the
      // kernel writes, so it stays and the mount is listed.
      {"prefix tests after decoding",
       "d /\\163ys ext4 rw\nd \\040/sys ext4 rw\n",
       {"/\\163ys", " /sys"},
       {"/\\163ys", " /sys"}},
      {"excluded types and sunrpc devices are not asked about",
       "tmpfs /data tmpfs rw\nsunrpc /var/rpc ext4 rw\nsrv:/x /mnt/nfs nfs4 rw\n/dev/sda1 / ext4 rw\n",
       {"/"},
       {"/"}},
      {"the first line of a mount point wins at its place",
       "/dev/a /srv ext4 rw\n/dev/b / ext4 rw\n/dev/c /srv xfs rw\n/dev/d /home ext4 rw\n",
       {"/srv", "/", "/home"},
       {"/srv", "/", "/home"}},
      {"a duplicate skipped by its type does not hide the next",
       "tmpfs /srv tmpfs rw\n/dev/c /srv xfs rw\n",
       {"/srv"},
       {"/srv"}},
      {"a file bind-mounted on a file", "/dev/vda1 /etc/hosts ext4 rw\n", {"/etc/hosts"}, {"/etc/hosts"}},
      // Invalid UTF-8 is shown with U+FFFD, while statvfs gets the bytes; two
      // mount points with the same display text give one entry.
      {"invalid UTF-8",
       "/dev/a /mnt/\xff ext4 rw\n/dev/b /mnt/\xfe ext4 rw\n",
       {"/mnt/\xEF\xBF\xBD"},
       {"/mnt/\xff"}},
      {"lines without a mount point", "none\n", {""}, {""}},
  };
  // One collector for all cases, as a sampler keeps it between readings.
  MountCollector collector;
  std::vector<std::string> paths = {"/left-over/path"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiskUsage> disks = {DiskUsage{"/left-over", 1, 1, 100.0, std::nullopt}};
    const std::size_t count = collector.collect(c.proc_mounts, disks, paths);
    EXPECT_EQ(mounts_of(disks), c.expected_mounts);
    ASSERT_EQ(count, disks.size());
    ASSERT_GE(paths.size(), count);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(count)),
              c.expected_statvfs_paths);
  }
}

TEST(MetricsSampler, StatvfsIsRetriedOnEintrOnlyAndFailuresGiveZeroEntries) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  test::write_file(root / "proc/mounts", "d /a ext4\nd /b ext4\nd /c ext4\n");
  test::FakeStatvfs fs;
  fs.sizes["/a"] = FsSize{1024, 100, 25};
  fs.eintr_before_answer["/a"] = 2;
  fs.errors["/b"] = EACCES;
  fs.sizes["/c"] = FsSize{1024, 100, 25};
  test::FakeClock clock = test::FakeClock::stopped();
  MetricsSampler sampler(fixture_system(root.path(), fs, clock));
  const std::vector<DiskUsage> disks = sampler.read_metrics().disks;
  EXPECT_THAT(disks, ElementsAre(DiskUsage{"/a", 102400, 76800, 75.0, std::nullopt},
                                 DiskUsage{"/b", 0, 0, 0.0, std::nullopt},
                                 DiskUsage{"/c", 102400, 76800, 75.0, std::nullopt}));
  EXPECT_THAT(fs.calls, ElementsAre("/a", "/a", "/a", "/b", "/c"));
}

TEST(SystemStatvfs, UsesTheBlockSizeOfTheFileSystem) {
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  FsSize size;
  ASSERT_EQ(system_statvfs("/", size), 0);
  EXPECT_EQ(size.bsize, st.f_bsize);
  EXPECT_EQ(size.blocks, st.f_blocks);
  EXPECT_EQ(system_statvfs("/no/such/mount/point", size), ENOENT);
}

// ---------------------------------------------------------------------------
// Kernel files

TEST(KernelFile, RereadsFromTheStartAndOpensLazily) {
  test::TempDir dir;
  KernelFile file((dir / "f").string());
  EXPECT_EQ(file.read(), std::nullopt);  // not there yet

  const std::string big(10000, 'x');
  test::write_file(dir / "f", big + "\nend");
  EXPECT_EQ(file.read(), big + "\nend");  // grows past its first buffer

  test::write_file(dir / "f", "short\nsecond line\n");
  EXPECT_EQ(file.read(), "short\nsecond line\n");  // no tail of the longer content
  const auto first = file.read_first_line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("short\n"));

  test::write_file(dir / "f", "");
  EXPECT_EQ(file.read(), "");

  test::write_file(dir / "f", "moved\n");
  KernelFile moved(std::move(file));
  EXPECT_EQ(moved.read(), "moved\n");
  file = std::move(moved);
  EXPECT_EQ(file.read(), "moved\n");
}

TEST(KernelFile, AnUnreadableFileIsTriedAgainLater) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "f");  // opens, but reading fails
  KernelFile file((dir / "f").string());
  EXPECT_EQ(file.read(), std::nullopt);
  std::filesystem::remove(dir / "f");
  test::write_file(dir / "f", "now a file\n");
  EXPECT_EQ(file.read(), "now a file\n");
}

// ---------------------------------------------------------------------------
// Whole readings over fixture trees

TEST(MetricsSampler, ReadsAFullFixtureTree) {
  test::FakeStatvfs fs;
  fs.sizes["/"] = FsSize{4096, 1000, 250};
  fs.sizes["/boot/efi"] = FsSize{512, 1000, 500};
  fs.sizes["/mnt/my disk"] = FsSize{4096, 100, 100};
  fs.errors["/run/media/usb"] = EIO;
  fs.sizes["/srv/data"] = FsSize{4096, 0, 0};
  fs.sizes["/etc/hosts"] = FsSize{4096, 1000, 250};
  test::FakeClock clock = test::FakeClock::stopped();
  MetricsSampler sampler(fixture_system(DATA / "basic", fs, clock, 1));
  fs.calls.clear();

  HostMetrics expected;
  expected.cpu_pct = 8.0808076858520508;  // 8000 of 99000 ticks, in float
  expected.load1 = 0.52;
  expected.load5 = 0.58;
  expected.load15 = 0.59;
  expected.mem_total = 16318092ull * 1024;
  expected.mem_used = 8318092ull * 1024;
  expected.mem_pct = 50.974660517908589;
  expected.swap_total = 2097148ull * 1024;
  expected.swap_used = 97148ull * 1024;
  expected.uptime_s = 350735;
  expected.disks = {
      {"/", 4096000, 3072000, 75.0, std::nullopt},    {"/boot/efi", 512000, 256000, 50.0, std::nullopt},
      {"/mnt/my disk", 409600, 0, 0.0, std::nullopt}, {"/run/media/usb", 0, 0, 0.0, std::nullopt},
      {"/srv/data", 0, 0, 0.0, std::nullopt},         {"/etc/hosts", 4096000, 3072000, 75.0, std::nullopt},
  };
  EXPECT_EQ(sampler.read_metrics(), expected);
  EXPECT_THAT(fs.calls, ElementsAreArray(mounts_of(expected.disks)));
}

TEST(HostSamplerSystem, UnsetIsTheAgentsOwnViewSetIsBelowTheRoot) {
  struct Case {
    std::optional<std::string> host_root;
    std::string root, mounts_file, statvfs_prefix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/", "proc/mounts", ""},
      {"", "/", "proc/mounts", ""},
      {"/host", "/host", "proc/1/mounts", "/host"},
      {"/host//", "/host//", "proc/1/mounts", "/host"},
      {"/", "/", "proc/1/mounts", ""},
  };
  for (const auto& c : cases) {
    const SamplerSystem system = host_sampler_system(c.host_root);
    const std::string name = c.host_root.value_or("(unset)");
    EXPECT_EQ(system.root, c.root) << name;
    EXPECT_EQ(system.mounts_file, c.mounts_file) << name;
    EXPECT_EQ(system.statvfs_prefix, c.statvfs_prefix) << name;
  }
  // Unset, every other part is the default one.
  const SamplerSystem plain = host_sampler_system(std::nullopt);
  EXPECT_TRUE(plain.statvfs && plain.monotonic_now && plain.sysinfo_uptime);
  EXPECT_EQ(plain.statvfs_time_limit, STATVFS_TIME_LIMIT);
}

// A container's view: its own /proc/mounts shows the container's overlay,
// the host's init's table (proc/1/mounts) the host's disks, which are
// measured below the root while reported by their own mount points.
TEST(MetricsSampler, HostRootReportsTheHostsDisks) {
  const auto host = DATA / "host_root";
  test::FakeStatvfs fs;
  const std::string prefix = host.string();
  fs.sizes[prefix + "/"] = FsSize{4096, 1000, 250};
  fs.sizes[prefix + "/boot"] = FsSize{1024, 100, 50};
  fs.sizes[prefix + "/srv/my disk"] = FsSize{4096, 10, 10};
  test::FakeClock clock = test::FakeClock::stopped();
  SamplerSystem system = host_sampler_system(prefix);
  system.statvfs = fs.fn();
  system.monotonic_now = clock.clock().monotonic;
  system.sysinfo_uptime = [] { return std::optional<std::uint64_t>(1); };
  MetricsSampler sampler(std::move(system));
  fs.calls.clear();
  const HostMetrics metrics = sampler.read_metrics();

  const std::vector<DiskUsage> expected = {
      {"/", 4096000, 3072000, 75.0, std::nullopt},
      {"/boot", 102400, 51200, 50.0, std::nullopt},
      {"/srv/my disk", 40960, 0, 0.0, std::nullopt},
  };
  EXPECT_EQ(metrics.disks, expected);
  EXPECT_THAT(fs.calls, ElementsAre(prefix + "/", prefix + "/boot", prefix + "/srv/my disk"));
  // The kernel files are the root's too.
  EXPECT_EQ(metrics.uptime_s, 4242u);
  EXPECT_EQ(metrics.mem_total, 1000ull * 1024);
  EXPECT_EQ(metrics.load1, 1.5);
}

TEST(MetricsSampler, OlderKernelFiles) {
  test::FakeStatvfs fs;
  test::FakeClock clock = test::FakeClock::stopped();
  // /proc/uptime without a fraction does not parse, so sysinfo answers.
  MetricsSampler sampler(fixture_system(DATA / "old_kernel", fs, clock, 4242));
  const HostMetrics m = sampler.read_metrics();
  EXPECT_EQ(m.cpu_pct, 50.0);
  EXPECT_EQ(m.mem_total, 1024000u);
  EXPECT_EQ(m.mem_used, 716800u);
  EXPECT_EQ(m.mem_pct, 70.0);
  EXPECT_EQ(m.swap_total, 0u);
  EXPECT_EQ(m.swap_used, 0u);
  EXPECT_EQ(m.load1, 1.0);
  EXPECT_EQ(m.load5, 0.75);
  EXPECT_EQ(m.load15, 0.5);
  EXPECT_EQ(m.uptime_s, 4242u);
  EXPECT_TRUE(m.disks.empty());
  EXPECT_TRUE(fs.calls.empty());
}

TEST(MetricsSampler, NothingReadableGivesTheFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> sysinfo_uptime;
    std::uint64_t expected_uptime;
  };
  for (const Case& c : {Case{"sysinfo answers", 777, 777}, Case{"sysinfo fails too", std::nullopt, 0}}) {
    SCOPED_TRACE(c.name);
    test::TempDir root;  // no proc directory at all
    test::FakeStatvfs fs;
    test::FakeClock clock = test::FakeClock::stopped();
    MetricsSampler sampler(fixture_system(root.path(), fs, clock, c.sysinfo_uptime));
    HostMetrics expected;
    expected.load1 = 0.0;
    expected.load5 = 0.0;
    expected.load15 = 0.0;
    expected.uptime_s = c.expected_uptime;
    Sample sample{0, sampler.read_metrics()};
    EXPECT_EQ(sample.metrics, expected);
    // The load averages and the empty disk list are still written.
    JsonWriter writer;
    write_sample(writer, sample);
    EXPECT_EQ(writer.view(),
              R"({"sampled_at":0,"metrics":{"cpu_pct":0.0,"load1":0.0,"load5":0.0,"load15":0.0,)"
              R"("mem_total":0,"mem_used":0,"mem_pct":0.0,"swap_total":0,"swap_used":0,"uptime_s":)" +
                  std::to_string(c.expected_uptime) + R"(,"disks":[]}})");
  }
}

// Figures carry over between readings inside the sampler: a meminfo that
// gives nothing keeps them and derives the available figure.
TEST(MetricsSampler, MemoryFiguresStayWhenMeminfoGivesNothing) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  test::write_file(root / "proc/meminfo", "MemTotal: 800 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\n");
  test::FakeStatvfs fs;
  test::FakeClock clock = test::FakeClock::stopped();
  MetricsSampler sampler(fixture_system(root.path(), fs, clock));
  EXPECT_EQ(sampler.read_metrics().mem_used, 200u * 1024);
  test::write_file(root / "proc/meminfo", "");
  const HostMetrics m = sampler.read_metrics();
  EXPECT_EQ(m.mem_total, 800u * 1024);
  EXPECT_EQ(m.mem_used, 700u * 1024);  // available derived from MemFree alone
}

TEST(MetricsSampler, ReadsInOrder) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  test::write_file(root / "proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  std::vector<std::string> events;
  SamplerSystem system;
  system.root = root.path().string();
  system.monotonic_now = [&] {
    events.push_back("clock");
    return steady_clock::time_point(std::chrono::seconds(events.size()));
  };
  system.sysinfo_uptime = [&] {
    events.push_back("sysinfo");
    return std::optional<std::uint64_t>(1);
  };
  system.statvfs = [&](const char*, FsSize&) {
    events.push_back("statvfs");
    return EIO;
  };
  MetricsSampler sampler(std::move(system));
  events.clear();
  static_cast<void>(sampler.read_metrics());
  EXPECT_THAT(events, ElementsAre("clock", "sysinfo", "statvfs"));
}

TEST(MetricsSampler, FileBindMountedOnAFileIsMeasured) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  const auto bound = root / "hosts";
  test::write_file(bound, "127.0.0.1 localhost\n");
  test::write_file(root / "proc/mounts", "/dev/vda1 " + bound.string() + " ext4 rw 0 0\n");
  SamplerSystem system;  // the real statvfs
  system.root = root.path().string();
  MetricsSampler sampler(std::move(system));
  const HostMetrics m = sampler.read_metrics();
  ASSERT_EQ(m.disks.size(), 1u);
  EXPECT_EQ(m.disks[0].mount, bound.string());
  struct statvfs st;
  ASSERT_EQ(::statvfs(bound.c_str(), &st), 0);
  EXPECT_EQ(m.disks[0].total, std::uint64_t{st.f_bsize} * st.f_blocks);
}

// ---------------------------------------------------------------------------
// The seams

// Every function of SamplerSystem left empty stands for the real one.
TEST(SamplerSystem, AnEmptyFunctionIsTheRealOne) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  // A real directory as the only mount, and no /proc/uptime, so sysinfo gives
  // the uptime.
  test::write_file(root / "proc/mounts", "/dev/vda1 " + root.path().string() + " ext4 rw 0 0\n");
  SamplerSystem system;
  system.root = root.path().string();
  system.statvfs = nullptr;
  system.monotonic_now = nullptr;
  system.sysinfo_uptime = nullptr;
  MetricsSampler sampler(std::move(system));
  const HostMetrics metrics = sampler.read_metrics();

  struct statvfs st;
  ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
  ASSERT_EQ(metrics.disks.size(), 1u);
  EXPECT_EQ(metrics.disks[0].total, std::uint64_t{st.f_bsize} * st.f_blocks) << "the real statvfs";
  const auto real_uptime = system_sysinfo_uptime();
  ASSERT_TRUE(real_uptime);
  EXPECT_GT(metrics.uptime_s, 0u) << "the real sysinfo";
  EXPECT_LE(metrics.uptime_s, *real_uptime);
  EXPECT_GE(metrics.uptime_s + 60, *real_uptime);
}

// ---------------------------------------------------------------------------
// File systems that do not answer

// A reading taken on another thread, so that a reading that never returns
// fails the test instead of hanging it: nullopt when it has not returned
// after half a minute (the hung calls are then released to let it end).
// Once `calls_made` holds, the clock is moved on past the time limit until
// the reading returns.
std::optional<HostMetrics> reading_that_returns(MetricsSampler& sampler, test::BlockingStatvfs& fs,
                                                test::FakeClock& clock, steady_clock::duration limit,
                                                const std::function<bool()>& calls_made) {
  auto reading = std::async(std::launch::async, [&] { return sampler.read_metrics(); });
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  while (reading.wait_for(milliseconds(5)) != std::future_status::ready) {
    if (steady_clock::now() > give_up) {
      fs.release();
      reading.wait();
      return std::nullopt;
    }
    if (calls_made()) clock.advance(limit);
  }
  return reading.get();
}

TEST(MetricsSampler, AHungFileSystemHoldsUpOnlyItsOwnEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> mounts;  // in /proc/mounts order
    std::set<std::string> hung;
  };
  const std::vector<Case> cases = {
      {"one hung between two", {"/a", "/hung", "/b"}, {"/hung"}},
      {"three hung before the rest", {"/h1", "/h2", "/h3", "/a", "/b"}, {"/h1", "/h2", "/h3"}},
      {"the only mount hung", {"/hung"}, {"/hung"}},
  };
  const DiskUsage zeros{"", 0, 0, 0.0, std::nullopt};
  const DiskUsage measured{"", 102400, 76800, 75.0, std::nullopt};
  const auto limit = std::chrono::seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    std::filesystem::create_directories(root / "proc");
    std::string mounts;
    for (const std::string& point : c.mounts) mounts += "/dev/x " + point + " ext4 rw 0 0\n";
    test::write_file(root / "proc/mounts", mounts);
    const auto fs = std::make_shared<test::BlockingStatvfs>();
    fs->hung = c.hung;
    const test::ReleaseAtEnd release_at_end{fs};
    test::FakeClock unused_clock;
    test::FakeStatvfs unused;
    test::FakeClock clock = test::FakeClock::stopped();
    SamplerSystem system = fixture_system(root.path(), unused, unused_clock);
    system.statvfs = test::BlockingStatvfs::fn(fs);
    system.statvfs_time_limit = limit;
    system.monotonic_now = clock.clock().monotonic;
    MetricsSampler sampler(std::move(system));

    std::vector<DiskUsage> expected;
    for (const std::string& point : c.mounts) {
      expected.push_back(c.hung.count(point) != 0 ? zeros : measured);
      expected.back().mount = point;
    }
    // The first reading waits for the hung calls up to the time limit, the
    // second does not ask them again: both list them with zeros.
    for (int reading = 1; reading <= 2; ++reading) {
      SCOPED_TRACE(reading);
      const auto calls_made = [&] {
        for (const std::string& point : c.mounts) {
          if (fs->calls_of(point) < (c.hung.count(point) != 0 ? 1 : reading)) return false;
          if (c.hung.count(point) == 0 && fs->returned_of(point) < reading) return false;
        }
        return true;
      };
      const auto metrics = reading_that_returns(sampler, *fs, clock, limit, calls_made);
      ASSERT_TRUE(metrics) << "the reading waited for a file system that does not answer";
      EXPECT_EQ(metrics->disks, expected);
      for (const std::string& point : c.mounts) {
        EXPECT_EQ(fs->calls_of(point), c.hung.count(point) != 0 ? 1 : reading) << point;
      }
    }

    // Once the hung calls have returned, the next reading asks again and
    // lists the figures.
    fs->release();
    for (const std::string& point : c.hung) ASSERT_TRUE(fs->wait_returned(point, 1)) << point;
    std::vector<DiskUsage> all_measured = expected;
    for (DiskUsage& disk : all_measured) disk = DiskUsage{disk.mount, 102400, 76800, 75.0, std::nullopt};
    // The call's thread marks it done just after it returns: a reading in
    // between still counts it as running.
    std::optional<HostMetrics> metrics;
    for (int attempt = 0; attempt < 100; ++attempt) {
      metrics = reading_that_returns(sampler, *fs, clock, limit, [] { return false; });
      ASSERT_TRUE(metrics);
      if (metrics->disks == all_measured) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(metrics->disks, all_measured);
    for (const std::string& point : c.hung) EXPECT_GE(fs->calls_of(point), 2) << point;
  }
}

// A file system that answers slowly, but within the time limit, is measured.
TEST(MetricsSampler, ASlowAnswerWithinTheTimeLimitIsUsed) {
  test::TempDir root;
  std::filesystem::create_directories(root / "proc");
  test::write_file(root / "proc/mounts", "/dev/x /slow ext4 rw\n/dev/y /fast ext4 rw\n");
  test::FakeClock clock = test::FakeClock::stopped();
  test::FakeStatvfs unused;
  SamplerSystem system = fixture_system(root.path(), unused, clock);
  system.statvfs = [](const char* path, FsSize& out) {
    if (std::string_view(path) == "/slow") std::this_thread::sleep_for(milliseconds(300));
    out = FsSize{1024, 100, 25};
    return 0;
  };
  system.statvfs_time_limit = std::chrono::seconds(20);
  MetricsSampler sampler(std::move(system));
  EXPECT_THAT(sampler.read_metrics().disks,
              ElementsAre(DiskUsage{"/slow", 102400, 76800, 75.0, std::nullopt},
                          DiskUsage{"/fast", 102400, 76800, 75.0, std::nullopt}));
}

// A FUSE file system of the test's own whose statfs does not answer until
// release(), mounted by the calling thread (which should be in a private
// mount namespace). Its other requests are served at once.
class HungStatfsMount {
 public:
  explicit HungStatfsMount(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    fuse_lowlevel_ops ops{};
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
      if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      struct stat st {};
      st.st_ino = FUSE_ROOT_ID;
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
      fuse_reply_attr(req, &st, 0.0);
    };
    ops.statfs = [](fuse_req_t req, fuse_ino_t) {
      auto* self = static_cast<HungStatfsMount*>(fuse_req_userdata(req));
      std::unique_lock lock(self->mutex_);
      ++self->statfs_calls_;
      if (self->answer_) {
        const struct statvfs answer = *self->answer_;
        lock.unlock();
        fuse_reply_statfs(req, &answer);
      } else {
        self->waiting_.push_back(req);
      }
    };
    char name[] = "pelmora-hung-fs";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);  // the session keeps what it needs
    if (session_ == nullptr) {
      error_ = "fuse_session_new failed";
      return;
    }
    if (fuse_session_mount(session_, dir.c_str()) != 0) {
      error_ = "cannot mount a FUSE file system";
      return;
    }
    mounted_ = true;
    mount_point_ = dir.string();
    loop_ = std::thread([this] { fuse_session_loop(session_); });
  }

  ~HungStatfsMount() {
    answer_waiting({});
    if (mounted_) {
      fuse_session_exit(session_);
      // Ends the connection, so the loop's read returns. The session's
      // descriptor is closed (by fuse_session_unmount) only once the loop is
      // over: closing it under the loop's read could hand the number to
      // another file meanwhile.
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    if (loop_.joinable()) loop_.join();
    if (mounted_) fuse_session_unmount(session_);
    if (session_ != nullptr) fuse_session_destroy(session_);
  }
  HungStatfsMount(const HungStatfsMount&) = delete;
  HungStatfsMount& operator=(const HungStatfsMount&) = delete;

  // Empty when mounted, otherwise why not.
  const std::string& error() const { return error_; }

  std::size_t statfs_calls() {
    const std::lock_guard lock(mutex_);
    return statfs_calls_;
  }

  // Answers the calls waiting, and every later one at once, with `answer`.
  void answer_waiting(const struct statvfs& answer) {
    std::vector<fuse_req_t> waiting;
    {
      const std::lock_guard lock(mutex_);
      answer_ = answer;
      waiting.swap(waiting_);
    }
    for (fuse_req_t req : waiting) fuse_reply_statfs(req, &answer);
  }

 private:
  std::mutex mutex_;
  std::vector<fuse_req_t> waiting_;
  std::optional<struct statvfs> answer_;
  std::size_t statfs_calls_ = 0;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  std::string mount_point_;
  std::thread loop_;
  std::string error_;
};

// Moves the calling thread, and the processes it starts, into a mount
// namespace of its own whose mounts do not propagate back; moves it back at
// the end.
class PrivateMountNamespace {
 public:
  PrivateMountNamespace() {
    // setns back needs a file-system context no live thread shares. Under
    // ThreadSanitizer the first thread started also starts the sanitizer's
    // own, which never ends: started here, before the unshare, it keeps the
    // original context, and the threads of the test (all joined) share the
    // new one.
    std::thread([] {}).join();
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      error_ = std::string("cannot open /proc/self/ns/mnt: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("making the mounts private: ") + std::strerror(errno);
    }
  }
  ~PrivateMountNamespace() {
    if (original_ < 0) return;
    // A thread started in here shares the context until it has ended, which
    // the statvfs workers (detached) do soon after their runner is gone.
    const auto give_up = steady_clock::now() + std::chrono::seconds(30);
    while (::setns(original_, CLONE_NEWNS) != 0) {
      if (errno != EINVAL || steady_clock::now() > give_up) std::abort();  // later tests must not run in here
      std::this_thread::sleep_for(milliseconds(1));
    }
    ::close(original_);
  }
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  std::string error_;
};

// The disks of each sample of a pushed batch, by mount.
std::vector<std::map<std::string, nlohmann::json>> pushed_disks(const test::RecordedRequest& request) {
  std::vector<std::map<std::string, nlohmann::json>> samples;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& sample : body.at("samples")) {
    auto& disks = samples.emplace_back();
    for (const auto& disk : sample.at("metrics").at("disks"))
      disks[disk.at("mount").get<std::string>()] = disk;
  }
  return samples;
}

// Waits up to a minute for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The agent keeps sampling and pushing while a file system it measures does
// not answer statfs, lists that one with zeros, and measures it again once
// it answers. The real kernel, file system and HTTP client, with a clock
// stepped past the statvfs time limit instead of waiting it out.
TEST(RunWithAHungFileSystem, ReadingsAndPushesGoOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
  const PrivateMountNamespace mount_namespace;
  if (!mount_namespace.error().empty()) GTEST_SKIP() << mount_namespace.error();
  test::TempDir dir;
  const std::string hung_point = (dir / "hung").string();
  HungStatfsMount fs(hung_point);
  if (!fs.error().empty()) GTEST_SKIP() << fs.error();

  test::LoopbackServer server;
  AgentState state;
  state.server = "https://api.pelmora.test";
  state.agent_id = "agent-1";
  state.agent_token = "tok";
  state.modules["monitoring"] = ModuleConfig{server.url("/ingest"), 1, 1};
  test::write_file(dir / "agent.toml", serialize_state(state));
  test::FakeClock clock;
  std::atomic<std::size_t> clock_reads{0};
  Clock counted = clock.clock();
  counted.monotonic = [&] {
    ++clock_reads;
    return clock.monotonic();
  };
  const test::FakeEnvironment environment;  // no host root, proxies or service manager
  test::InProcessRun run(dir / "agent.toml", environment.lookup(), counted);

  // The first reading waits for the call until the time limit has passed:
  // the clock is moved past it once the reading has looked at the clock
  // while the call is under way, so it falls past the deadline that look set.
  ASSERT_TRUE(eventually([&] { return fs.statfs_calls() >= 1; })) << "statfs was never called";
  const std::size_t reads_before = clock_reads;
  ASSERT_TRUE(eventually([&] { return clock_reads > reads_before; }));
  clock.advance(STATVFS_TIME_LIMIT);

  // A push every sample, each with the samples since the last one.
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(60))) << "no pushes while statfs hangs";
  for (const auto& request : server.requests()) {
    for (const auto& disks : pushed_disks(request)) {
      ASSERT_EQ(disks.count(hung_point), 1u) << request.body;
      EXPECT_EQ(disks.at(hung_point),
                nlohmann::json::parse(R"({"mount":")" + hung_point + R"(","total":0,"used":0,"pct":0.0})"));
      ASSERT_EQ(disks.count("/"), 1u) << request.body;
      EXPECT_GT(disks.at("/").at("total").get<std::uint64_t>(), 0u) << "the others are still measured";
    }
  }
  EXPECT_EQ(fs.statfs_calls(), 1u) << "asked again while its first call had not returned";

  struct statvfs answer {};
  answer.f_bsize = 4096;
  answer.f_frsize = 4096;
  answer.f_blocks = 1000;
  answer.f_bfree = 250;
  answer.f_bavail = 250;
  fs.answer_waiting(answer);
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : server.requests()) {
      for (const auto& disks : pushed_disks(request)) {
        if (disks.count(hung_point) != 0 && disks.at(hung_point).at("total") == 4096000) return true;
      }
    }
    return false;
  })) << "the file system was not measured again once it answered";
  EXPECT_EQ(run.stop(SIGTERM), SIGTERM);
}

// ---------------------------------------------------------------------------
// The live system

std::uint64_t live_mem_total() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.starts_with("MemTotal:")) return std::strtoull(line.c_str() + 9, nullptr, 10) * 1024;
  }
  return 0;
}

TEST(MetricsSampler, LiveReadingAgreesWithTheKernel) {
  MetricsSampler sampler;
  const HostMetrics m = sampler.read_metrics();
  EXPECT_EQ(m.mem_total, live_mem_total());
  EXPECT_GT(m.mem_total, 0u);
  EXPECT_LE(m.mem_used, m.mem_total);
  EXPECT_GE(m.cpu_pct, 0.0);
  EXPECT_LE(m.cpu_pct, 100.0);
  EXPECT_TRUE(m.load1 && m.load5 && m.load15);
  EXPECT_GT(m.uptime_s, 0u);

  for (const DiskUsage& disk : m.disks) {
    if (disk.mount != "/") continue;
    struct statvfs st;
    ASSERT_EQ(::statvfs("/", &st), 0);
    const std::uint64_t total = std::uint64_t{st.f_bsize} * st.f_blocks;
    const std::uint64_t used = total - std::uint64_t{st.f_bsize} * st.f_bavail;
    EXPECT_EQ(disk.total, total);
    const std::uint64_t tolerance = std::max<std::uint64_t>(total / 100, 64ull << 20);
    EXPECT_LE(disk.used > used ? disk.used - used : used - disk.used, tolerance);
  }
}

// ---------------------------------------------------------------------------
// Wall clock

TEST(UnixSeconds, FractionDroppedTowardThePast) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds since_epoch;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), 0},
      {nanoseconds(999'999'999), 0},
      {nanoseconds(1'000'000'000), 1},
      {nanoseconds(-500'000'000), -1},  // 1969-12-31T23:59:59.5Z
      {nanoseconds(-1'000'000'000), -1},
      {nanoseconds(-1'000'000'001), -2},
      {nanoseconds(1'700'000'000'123'456'789), 1'700'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_epoch.count());
    EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since_epoch))),
              c.expected);
  }
}

}  // namespace
}  // namespace pelmora
