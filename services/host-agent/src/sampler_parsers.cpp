/*
 * Pure parsing and arithmetic behind the sampler. It turns the text of /proc/stat, /proc/meminfo,
 * /proc/loadavg, /proc/uptime and mount table lines into counters and figures, and statvfs sizes
 * into disk usage. Sums and byte products saturate at the 64-bit maximum, and differences floor at
 * zero, so a counter that goes backwards or an absurd value gives a bounded figure instead of a
 * wrapped one. apply_meminfo updates a MemoryState in place, so a figure missing from one read
 * keeps its earlier value, and memory_figures derives used amounts and the percentage from that
 * state.
 */
#include "sampler_parsers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace pelmora {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// __builtin_add_overflow reports the wrap, and the sum is then replaced by U64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

// A counter that went backwards, or available space above total, gives 0 instead of a wrapped
// value.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole string of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Only digits are accepted: a leading sign or space, or trailing text, gives nullopt, so "12 kB"
  // must be split before it gets here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_finite_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "inf" and "nan"; those are rejected here so no load average is ever
  // non-finite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Every counter, guest included, is summed. After without_guest, guest time sits only in guest and
// guest_nice, so it is counted once.
std::uint64_t cpu_total(const CpuCounters& c) {
  std::uint64_t total = c.user;
  for (std::uint64_t part :
       {c.nice, c.system, c.irq, c.softirq, c.idle, c.iowait, c.guest, c.guest_nice, c.steal}) {
    total = saturating_add(total, part);
  }
  return total;
}

std::uint64_t cpu_system_time(const CpuCounters& c) {
  return saturating_add(saturating_add(c.system, c.irq), c.softirq);
}

std::uint64_t cpu_guest_time(const CpuCounters& c) { return saturating_add(c.guest, c.guest_nice); }

}  // namespace

// Takes the first three whitespace-separated fields in table order; a line with fewer fields
// leaves the rest empty. Octal escapes are left for decode_mount_escapes.
MountLine split_mount_line(std::string_view line) {
  std::array<std::string_view, 3> fields{};
  std::size_t i = 0;
  for (std::string_view& field : fields) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    field = line.substr(start, i - start);
  }
  return {fields[0], fields[1], fields[2]};
}

// ---------------------------------------------------------------------------
// CPU

std::optional<CpuCounters> parse_proc_stat_cpu(std::string_view proc_stat) {
  // Only the aggregate first line is used; "cpu0" and the other per-CPU lines fail the "cpu "
  // prefix.
  const std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;

  std::array<std::uint64_t, 10> values{};
  std::string_view rest = line.substr(3);
  for (std::uint64_t& value : values) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A line with fewer than ten columns leaves the remaining counters at zero.
    if (rest.empty()) break;
    const std::size_t end = std::min(rest.find(' '), rest.size());
    // A field that is not a plain number counts as 0 rather than failing the whole line.
    value = parse_u64(rest.substr(0, end)).value_or(0);
    rest.remove_prefix(end);
  }
  return CpuCounters{values[0], values[1], values[2], values[3], values[4],
                     values[5], values[6], values[7], values[8], values[9]};
}

CpuCounters without_guest(const CpuCounters& read) {
  CpuCounters adjusted = read;
  // The kernel already includes guest time in user and guest_nice in nice, so it is subtracted
  // here and floored at zero.
  adjusted.user = floored_sub(read.user, read.guest);
  adjusted.nice = floored_sub(read.nice, read.guest_nice);
  return adjusted;
}

float cpu_usage(const CpuCounters& old_set, const CpuCounters& new_set) {
  const std::uint64_t total_old = cpu_total(old_set);
  const std::uint64_t total_new = cpu_total(new_set);
  // When the totals do not advance, the divisor 1 avoids a division by zero, and the deltas are
  // then zero too.
  const std::uint64_t divisor = total_new > total_old ? total_new - total_old : 1;

  const auto d_user = static_cast<float>(floored_sub(new_set.user, old_set.user));
  const auto d_nice = static_cast<float>(floored_sub(new_set.nice, old_set.nice));
  const auto d_sys = static_cast<float>(floored_sub(cpu_system_time(new_set), cpu_system_time(old_set)));
  const auto d_steal = static_cast<float>(floored_sub(new_set.steal, old_set.steal));
  const auto d_guest = static_cast<float>(floored_sub(cpu_guest_time(new_set), cpu_guest_time(old_set)));
  const auto d = static_cast<float>(divisor);

  // Each step is a float operation of its own, so the figure does not depend
  // on how the compiler would group a longer expression.
  float share = d_nice / d;
  share = share + d_user / d;
  share = share + d_sys / d;
  share = share + (d_steal + d_guest) / d;
  const float usage = 100.0f * share;
  // Rounding in the float sums can pass 100, so the result is capped.
  return usage > 100.0f ? 100.0f : usage;
}

// ---------------------------------------------------------------------------
// Memory

void apply_meminfo(std::string_view proc_meminfo, MemoryState& state) {
  bool available_read = false;
  for_each_line(proc_meminfo, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    static constexpr std::pair<std::string_view, std::uint64_t MemoryState::*> FIGURES[] = {
        {"MemTotal", &MemoryState::mem_total},
        {"MemFree", &MemoryState::mem_free},
        {"MemAvailable", &MemoryState::mem_available},
        {"Buffers", &MemoryState::buffers},
        {"Cached", &MemoryState::cached},
        {"Shmem", &MemoryState::shmem},
        {"SReclaimable", &MemoryState::sreclaimable},
        {"SwapTotal", &MemoryState::swap_total},
        {"SwapFree", &MemoryState::swap_free}};
    const auto known = std::find_if(std::begin(FIGURES), std::end(FIGURES),
                                    [&](const auto& figure) { return figure.first == name; });
    if (known == std::end(FIGURES)) return;
    std::uint64_t* figure = &(state.*known->second);

    // A line such as "MemTotal:   16384 kB" gives the value "16384 kB", whose first token is the
    // number.
    const std::string_view value = trim(line.substr(colon + 1));
    const auto kib = parse_u64(value.substr(0, value.find(' ')));
    if (!kib) return;
    *figure = saturating_mul(*kib, 1024);
    if (figure == &state.mem_available) available_read = true;
  });

  // Without MemAvailable, an estimate is used: free 100, buffers 10, cached 50 and SReclaimable 5,
  // less Shmem 20, gives 145. It is redone on every call whose text lacks the line.
  if (!available_read) {
    std::uint64_t estimate = saturating_add(state.mem_free, state.buffers);
    estimate = saturating_add(estimate, state.cached);
    estimate = saturating_add(estimate, state.sreclaimable);
    state.mem_available = floored_sub(estimate, state.shmem);
  }
}

MemoryFigures memory_figures(const MemoryState& state) {
  MemoryFigures figures;
  figures.mem_total = state.mem_total;
  figures.mem_used = floored_sub(state.mem_total, state.mem_available);
  // A total of zero gives 0 %, not a division by zero. Total 8 GiB with 6 GiB available gives 2
  // GiB used, 25 %.
  figures.mem_pct = state.mem_total == 0 ? 0.0
                                         : static_cast<double>(figures.mem_used) /
                                               static_cast<double>(state.mem_total) * 100.0;
  figures.swap_total = state.swap_total;
  figures.swap_used = floored_sub(state.swap_total, state.swap_free);
  return figures;
}

// ---------------------------------------------------------------------------
// Load and uptime

LoadAverages parse_loadavg(std::string_view proc_loadavg) {
  // Only the first three space-separated fields are read; the run-queue and pid fields after them
  // are ignored.
  std::string_view rest = trim(proc_loadavg);
  std::array<double, 3> loads{};
  for (double& load : loads) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    load = parse_finite_double(rest.substr(0, end)).value_or(0.0);
    // Skips the separator, or stops at the end, so a short file leaves later loads at 0.0.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return {loads[0], loads[1], loads[2]};
}

std::optional<std::uint64_t> parse_uptime(std::string_view proc_uptime) {
  // Whole seconds before the dot: "12345.67 9876.54" gives 12345. Text without a dot must be all
  // digits, or the result is nullopt.
  return parse_u64(proc_uptime.substr(0, proc_uptime.find('.')));
}

// ---------------------------------------------------------------------------
// File systems

void decode_mount_escapes(std::string_view mount_point, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < mount_point.size()) {
    const std::size_t backslash = mount_point.find('\\', i);
    if (backslash == std::string_view::npos) break;
    out.append(mount_point, i, backslash - i);
    static constexpr std::pair<std::string_view, char> ESCAPES[] = {
        {"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
    const std::string_view escape = mount_point.substr(backslash, 4);
    const auto known = std::find_if(std::begin(ESCAPES), std::end(ESCAPES),
                                    [&](const auto& entry) { return entry.first == escape; });
    if (known != std::end(ESCAPES)) {
      out += known->second;
      i = backslash + 4;
    } else {
      out += '\\';
      i = backslash + 1;
    }
  }
  // Appends whatever follows the last escape, or the whole string when it has none.
  if (i < mount_point.size()) out.append(mount_point, i);
}

std::string decode_mount_escapes(std::string_view mount_point) {
  std::string out;
  decode_mount_escapes(mount_point, out);
  return out;
}

bool mount_is_reported(std::string_view device, std::string_view mount_point, std::string_view type) {
  static constexpr std::array<std::string_view, 18> EXCLUDED_TYPES = {
      "rootfs",  "sysfs",  "proc",      "devtmpfs", "cgroup", "cgroup2", "pstore", "squashfs", "rpc_pipefs",
      "iso9660", "devpts", "hugetlbfs", "mqueue",   "tmpfs",  "cifs",    "nfs",    "nfs4",     "autofs"};
  // Pseudo, in-memory, read-only image and network file systems are never reported.
  if (std::find(EXCLUDED_TYPES.begin(), EXCLUDED_TYPES.end(), type) != EXCLUDED_TYPES.end()) return false;
  if (mount_point.starts_with("/sys") || mount_point.starts_with("/proc")) return false;
  // Mount points under /sys, /proc and /run are dropped, except those under /run/media.
  if (mount_point.starts_with("/run") && !mount_point.starts_with("/run/media")) return false;
  if (device.starts_with("sunrpc")) return false;
  return true;
}

DiskUsage disk_usage(std::string mount, const std::optional<FsSize>& size) {
  DiskUsage disk;
  disk.mount = std::move(mount);
  if (!size) return disk;
  // f_bsize rather than f_frsize, so the figures match what the file system
  // reports as its block size; the product saturates for absurd counts.
  const std::uint64_t total = saturating_mul(size->bsize, size->blocks);
  // A file system reporting no blocks is listed with zero figures.
  if (total == 0) return disk;
  const std::uint64_t available = saturating_mul(size->bsize, size->bavail);
  disk.total = total;
  // used counts blocks reserved for privileged users. Example: bsize 4096, 1000 blocks, 250
  // available gives 4096000 total, 3072000 used, 75 %.
  disk.used = floored_sub(total, available);
  disk.pct = static_cast<double>(disk.used) / static_cast<double>(total) * 100.0;
  return disk;
}

}  // namespace pelmora
