#include "sampler.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "sampler_parsers.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::chrono::milliseconds CPU_MIN_INTERVAL{200};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole string of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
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
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Calls `line_fn` for each line of `text`; a final newline ends the last line
// rather than starting an empty one.
template <typename LineFn>
void for_each_line(std::string_view text, LineFn&& line_fn) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line_fn(text);
      return;
    }
    line_fn(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
}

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

// The reported mount points of /proc/mounts in file order, the first line of
// each winning. Mount points are looked up in an open-addressing set of
// indices into the entries made so far, so a reading stays linear in the
// number of mounts (container hosts carry thousands); the set and the decoded
// text are kept between readings, so a reading allocates only for the
// entries it keeps.
class MountCollector {
 public:
  // Replaces `disks` with one entry per mount point, holding only its text,
  // and puts the bytes to give statvfs for entry i in paths[i]; `paths` keeps
  // its strings (and their capacity) beyond the entries. Returns the number of
  // entries.
  std::size_t collect(std::string_view proc_mounts, std::vector<DiskUsage>& disks,
                      std::vector<std::string>& paths) {
    disks.clear();
    std::fill(slots_.begin(), slots_.end(), 0u);
    for_each_line(proc_mounts, [&](std::string_view line) {
      const MountLine fields = split_mount_line(line);
      decode_mount_escapes(fields.mount_point, decoded_);
      if (!mount_is_reported(fields.device, decoded_, fields.type)) return;

      std::string_view text = decoded_;
      if (!valid_utf8(decoded_)) {
        replaced_ = lossy_utf8(decoded_);
        text = replaced_;
      }
      if (!insert(text, disks)) return;
      DiskUsage& disk = disks.emplace_back();
      disk.mount = text;
      // The path given to statvfs is the decoded bytes, not the display text.
      if (paths.size() < disks.size()) paths.emplace_back();
      paths[disks.size() - 1] = decoded_;
    });
    return disks.size();
  }

 private:
  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // False when `text` is the mount of an entry already made; otherwise notes
  // it as the entry about to be appended at index disks.size().
  bool insert(std::string_view text, const std::vector<DiskUsage>& disks) {
    if ((disks.size() + 1) * 2 > slots_.size()) rebuild(disks);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<std::uint32_t>(disks.size() + 1);
        return true;
      }
      if (disks[slots_[i] - 1].mount == text) return false;
    }
  }

  // Grows the table to at most a quarter full and enters the entries so far.
  void rebuild(const std::vector<DiskUsage>& disks) {
    slots_.assign(std::max<std::size_t>(64, std::bit_ceil((disks.size() + 1) * 4)), 0u);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < disks.size(); ++k) {
      std::size_t i = hash(disks[k].mount) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(k + 1);
    }
  }

  std::string decoded_;
  std::string replaced_;
  std::vector<std::uint32_t> slots_;  // 0 for an empty slot, else index + 1 into the entries
};

int statvfs_until_answer(const StatvfsFn& statvfs, const char* path, FsSize& size) {
  int rc;
  do {
    rc = statvfs(path, size);
  } while (rc == EINTR);
  return rc;
}

// Runs a reading's statvfs calls on worker threads, so that a file system
// that never answers holds up only its own entry, and the reading no longer
// than its time limit.
//
// Workers are kept between readings: when nothing hangs one worker makes
// every call and no thread is started. A worker whose call does not return
// keeps its thread; another is started when the calls of a reading have
// made no progress for STALL while some wait to be made, up to MAX_WORKERS.
// When the time limit passes, the calls not yet answered count as failed;
// a path whose call is still running from an earlier reading is not asked
// again until it has returned. Workers beyond the first end after a minute
// without work, and all of them once the runner is gone and their call has
// returned: the state they share lives as long as the last of them.
class StatvfsRunner {
 public:
  StatvfsRunner(StatvfsFn statvfs, std::chrono::milliseconds limit)
      : shared_(std::make_shared<Shared>()), limit_(limit) {
    shared_->statvfs = std::move(statvfs);
  }
  ~StatvfsRunner() {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work.notify_all();
  }
  StatvfsRunner(const StatvfsRunner&) = delete;
  StatvfsRunner& operator=(const StatvfsRunner&) = delete;

  // answers[i] receives the figures of paths[i], or nullopt when its call
  // failed, did not answer in time, or was not made.
  void query(std::span<const std::string> paths, std::vector<std::optional<FsSize>>& answers) {
    answers.assign(paths.size(), std::nullopt);
    if (paths.empty()) return;
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);

    // No reading is open now, so every call still running is an earlier one.
    std::span<const std::string> asked = paths;
    std::vector<std::optional<FsSize>>* asked_answers = &answers;
    still_running_.clear();
    for (const Worker& worker : s.workers) {
      if (worker.batch != 0) still_running_.push_back(&worker.path);
    }
    if (!still_running_.empty()) {
      asked_paths_.clear();
      asked_index_.clear();
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const bool running = std::any_of(still_running_.begin(), still_running_.end(),
                                         [&](const std::string* path) { return *path == paths[i]; });
        if (running) continue;
        asked_paths_.push_back(paths[i]);
        asked_index_.push_back(i);
      }
      asked_answers_.assign(asked_paths_.size(), std::nullopt);
      asked = asked_paths_;
      asked_answers = &asked_answers_;
    }

    if (!asked.empty()) {
      s.batch = ++last_batch_;
      s.paths = asked;
      s.answers = asked_answers;
      s.next = 0;
      s.unanswered = asked.size();
      if (s.idle == 0) start_worker(lock);
      if (s.workers.empty()) {
        // Not even one thread could be started: the calls are made here.
        lock.unlock();
        for (std::size_t i = 0; i < asked.size(); ++i) {
          FsSize size;
          if (statvfs_until_answer(s.statvfs, asked[i].c_str(), size) == 0) (*asked_answers)[i] = size;
        }
        lock.lock();
      } else {
        s.work.notify_all();
        wait_for_answers(lock);
      }
      s.batch = 0;
      s.paths = {};
      s.answers = nullptr;
      s.next = 0;
      s.unanswered = 0;
    }
    lock.unlock();

    if (asked_answers != &answers) {
      for (std::size_t k = 0; k < asked_index_.size(); ++k) answers[asked_index_[k]] = asked_answers_[k];
    }
  }

 private:
  static constexpr std::chrono::milliseconds STALL{100};
  static constexpr std::size_t MAX_WORKERS = 16;
  static constexpr std::chrono::seconds IDLE_LIMIT{60};

  struct Worker {
    std::uint64_t batch = 0;  // the reading whose call it is making; 0 between calls
    std::string path;         // the path of that call
  };

  struct Shared {
    StatvfsFn statvfs;
    std::mutex mutex;
    std::condition_variable work;      // workers wait here for calls
    std::condition_variable answered;  // the reader waits here for the last answer
    std::list<Worker> workers;         // one per thread, removed by the thread as it ends
    std::size_t idle = 0;              // workers waiting for calls
    bool stopping = false;
    // The reading open now (batch 0: none): its paths, answers, next path
    // to call and the number of answers still missing.
    std::uint64_t batch = 0;
    std::span<const std::string> paths;
    std::vector<std::optional<FsSize>>* answers = nullptr;
    std::size_t next = 0;
    std::size_t unanswered = 0;
    std::uint64_t answers_given = 0;  // counts up, to tell progress
  };

  void wait_for_answers(std::unique_lock<std::mutex>& lock) {
    Shared& s = *shared_;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::uint64_t seen = s.answers_given;
    while (s.unanswered > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      s.answered.wait_until(lock, std::min(deadline, now + STALL), [&] { return s.unanswered == 0; });
      if (s.unanswered == 0) return;
      if (s.answers_given == seen && s.next < s.paths.size() && s.idle == 0) start_worker(lock);
      seen = s.answers_given;
    }
  }

  // Starts one more worker unless there are MAX_WORKERS; a thread that
  // cannot be started is done without.
  void start_worker(std::unique_lock<std::mutex>&) {
    Shared& s = *shared_;
    if (s.workers.size() >= MAX_WORKERS) return;
    const auto self = s.workers.emplace(s.workers.end());
    try {
      std::thread([shared = shared_, self] { work(*shared, self); }).detach();
    } catch (const std::system_error&) {
      s.workers.erase(self);
    }
  }

  static void work(Shared& s, std::list<Worker>::iterator self) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      while (!s.stopping && s.next >= s.paths.size()) {
        ++s.idle;
        const bool called =
            s.work.wait_for(lock, IDLE_LIMIT, [&] { return s.stopping || s.next < s.paths.size(); });
        --s.idle;
        if (!called && s.workers.size() > 1) break;
      }
      if (s.stopping || s.next >= s.paths.size()) break;
      const std::size_t index = s.next++;
      const std::uint64_t batch = s.batch;
      self->batch = batch;
      self->path = s.paths[index];
      lock.unlock();
      FsSize size;
      const int rc = statvfs_until_answer(s.statvfs, self->path.c_str(), size);
      lock.lock();
      self->batch = 0;
      if (batch == s.batch) {
        if (rc == 0) (*s.answers)[index] = size;
        ++s.answers_given;
        if (--s.unanswered == 0) s.answered.notify_one();
      }
    }
    s.workers.erase(self);
  }

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds limit_;
  std::uint64_t last_batch_ = 0;
  // Scratch for a reading while an earlier call is still running.
  std::vector<const std::string*> still_running_;
  std::vector<std::string> asked_paths_;
  std::vector<std::size_t> asked_index_;
  std::vector<std::optional<FsSize>> asked_answers_;
};

std::string join_root(const std::string& root, std::string_view relative) {
  std::string path = root.empty() ? std::string("/") : root;
  if (path.back() != '/') path += '/';
  path += relative;
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// CPU

std::optional<CpuCounters> parse_proc_stat_cpu(std::string_view proc_stat) {
  const std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;

  std::array<std::uint64_t, 10> values{};
  std::string_view rest = line.substr(3);
  for (std::uint64_t& value : values) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t end = std::min(rest.find(' '), rest.size());
    value = parse_u64(rest.substr(0, end)).value_or(0);
    rest.remove_prefix(end);
  }
  return CpuCounters{values[0], values[1], values[2], values[3], values[4],
                     values[5], values[6], values[7], values[8], values[9]};
}

CpuCounters without_guest(const CpuCounters& read) {
  CpuCounters adjusted = read;
  adjusted.user = floored_sub(read.user, read.guest);
  adjusted.nice = floored_sub(read.nice, read.guest_nice);
  return adjusted;
}

float cpu_usage(const CpuCounters& old_set, const CpuCounters& new_set) {
  const std::uint64_t total_old = cpu_total(old_set);
  const std::uint64_t total_new = cpu_total(new_set);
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

    const std::string_view value = trim(line.substr(colon + 1));
    const auto kib = parse_u64(value.substr(0, value.find(' ')));
    if (!kib) return;
    *figure = saturating_mul(*kib, 1024);
    if (figure == &state.mem_available) available_read = true;
  });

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
  std::string_view rest = trim(proc_loadavg);
  std::array<double, 3> loads{};
  for (double& load : loads) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    load = parse_finite_double(rest.substr(0, end)).value_or(0.0);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return {loads[0], loads[1], loads[2]};
}

std::optional<std::uint64_t> parse_uptime(std::string_view proc_uptime) {
  return parse_u64(proc_uptime.substr(0, proc_uptime.find('.')));
}

// ---------------------------------------------------------------------------
// File systems

std::vector<MountLine> parse_mounts(std::string_view proc_mounts) {
  std::vector<MountLine> lines;
  for_each_line(proc_mounts, [&](std::string_view line) { lines.push_back(split_mount_line(line)); });
  return lines;
}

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
  if (std::find(EXCLUDED_TYPES.begin(), EXCLUDED_TYPES.end(), type) != EXCLUDED_TYPES.end()) return false;
  if (mount_point.starts_with("/sys") || mount_point.starts_with("/proc")) return false;
  if (mount_point.starts_with("/run") && !mount_point.starts_with("/run/media")) return false;
  if (device.starts_with("sunrpc")) return false;
  return true;
}

int system_statvfs(const char* path, FsSize& out) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return errno;
  out.bsize = st.f_bsize;
  out.blocks = st.f_blocks;
  out.bavail = st.f_bavail;
  return 0;
}

DiskUsage disk_usage(std::string mount, const std::optional<FsSize>& size) {
  DiskUsage disk;
  disk.mount = std::move(mount);
  if (!size) return disk;
  // f_bsize rather than f_frsize, so the figures match what the file system
  // reports as its block size; the product saturates for absurd counts.
  const std::uint64_t total = saturating_mul(size->bsize, size->blocks);
  if (total == 0) return disk;
  const std::uint64_t available = saturating_mul(size->bsize, size->bavail);
  disk.total = total;
  disk.used = floored_sub(total, available);
  disk.pct = static_cast<double>(disk.used) / static_cast<double>(total) * 100.0;
  return disk;
}

void list_disks(std::string_view proc_mounts, const StatvfsFn& statvfs, std::vector<DiskUsage>& disks) {
  const StatvfsFn& call = statvfs ? statvfs : StatvfsFn(system_statvfs);
  MountCollector collector;
  std::vector<std::string> paths;
  const std::size_t count = collector.collect(proc_mounts, disks, paths);
  for (std::size_t i = 0; i < count; ++i) {
    FsSize size;
    const int rc = statvfs_until_answer(call, paths[i].c_str(), size);
    disks[i] = disk_usage(std::move(disks[i].mount), rc == 0 ? std::optional<FsSize>(size) : std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Kernel files

KernelFile::KernelFile(std::string path) : path_(std::move(path)), buffer_(4096) {}

KernelFile::~KernelFile() { close_file(); }

KernelFile::KernelFile(KernelFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  if (this != &other) {
    close_file();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void KernelFile::close_file() {
  if (fd_ >= 0) ::close(fd_);  // not retried: the descriptor is gone even after EINTR
  fd_ = -1;
}

std::optional<std::string_view> KernelFile::read() { return read_from_start(false); }

std::optional<std::string_view> KernelFile::read_first_line() { return read_from_start(true); }

std::optional<std::string_view> KernelFile::read_from_start(bool first_line_only) {
  // A descriptor kept from an earlier reading may have gone bad; one opened
  // just now that cannot be read is not opened a second time.
  for (bool fresh = false; !fresh;) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return std::nullopt;
      fresh = true;
    }
    std::size_t length = 0;
    if (fill(first_line_only, length)) return std::string_view(buffer_.data(), length);
    close_file();
  }
  return std::nullopt;
}

bool KernelFile::fill(bool first_line_only, std::size_t& length) {
  length = 0;
  for (;;) {
    if (length == buffer_.size()) buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 4096));
    const std::size_t room = buffer_.size() - length;
    const ssize_t n = ::pread(fd_, buffer_.data() + length, room, static_cast<off_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    const char* chunk = buffer_.data() + length;
    length += static_cast<std::size_t>(n);
    // The kernel fills the whole buffer while the file has more to give, so a
    // short read is the end: no second call just to see 0.
    if (static_cast<std::size_t>(n) < room) return true;
    if (first_line_only && std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
  }
}

std::optional<std::uint64_t> system_sysinfo_uptime() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return std::nullopt;
  return info.uptime < 0 ? 0 : static_cast<std::uint64_t>(info.uptime);
}

// ---------------------------------------------------------------------------
// The sampler

namespace {

// The seam with every empty function replaced by the real one.
SamplerSystem with_real_defaults(SamplerSystem system) {
  if (!system.statvfs) system.statvfs = system_statvfs;
  if (!system.monotonic_now) system.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!system.sysinfo_uptime) system.sysinfo_uptime = system_sysinfo_uptime;
  return system;
}

}  // namespace

struct MetricsSampler::State {
  explicit State(SamplerSystem given)
      : system(with_real_defaults(std::move(given))),
        stat(join_root(system.root, "proc/stat")),
        meminfo(join_root(system.root, "proc/meminfo")),
        loadavg(join_root(system.root, "proc/loadavg")),
        uptime(join_root(system.root, "proc/uptime")),
        mounts(join_root(system.root, "proc/mounts")),
        statvfs(system.statvfs, system.statvfs_time_limit) {}

  void read_cpu();
  void read_memory();
  void read_disks(std::vector<DiskUsage>& disks);

  SamplerSystem system;
  KernelFile stat;
  KernelFile meminfo;
  KernelFile loadavg;
  KernelFile uptime;
  KernelFile mounts;

  CpuCounters cpu_counters;
  float cpu_usage = 0.0f;
  std::optional<std::chrono::steady_clock::time_point> last_cpu_reading;
  MemoryState memory;

  MountCollector collector;
  std::vector<std::string> statvfs_paths;
  std::vector<std::optional<FsSize>> statvfs_answers;
  StatvfsRunner statvfs;
  std::size_t last_disk_count = 0;
};

MetricsSampler::MetricsSampler() : MetricsSampler(SamplerSystem{}) {}

MetricsSampler::MetricsSampler(SamplerSystem system) : state_(std::make_unique<State>(std::move(system))) {
  state_->read_memory();
  state_->read_cpu();
}

MetricsSampler::~MetricsSampler() = default;
MetricsSampler::MetricsSampler(MetricsSampler&&) noexcept = default;
MetricsSampler& MetricsSampler::operator=(MetricsSampler&&) noexcept = default;

void MetricsSampler::State::read_cpu() {
  const auto now = system.monotonic_now();
  if (last_cpu_reading && now - *last_cpu_reading < CPU_MIN_INTERVAL) return;
  // Counts as a CPU reading even when the file turns out unusable.
  last_cpu_reading = now;
  const auto text = stat.read_first_line();
  if (!text) return;
  const auto counters = parse_proc_stat_cpu(*text);
  if (!counters) return;
  const CpuCounters next = without_guest(*counters);
  cpu_usage = pelmora::cpu_usage(cpu_counters, next);
  cpu_counters = next;
}

void MetricsSampler::State::read_memory() {
  apply_meminfo(meminfo.read().value_or(std::string_view()), memory);
}

void MetricsSampler::State::read_disks(std::vector<DiskUsage>& disks) {
  disks.reserve(last_disk_count);
  if (const auto text = mounts.read()) {
    const std::size_t count = collector.collect(*text, disks, statvfs_paths);
    statvfs.query(std::span(statvfs_paths).first(count), statvfs_answers);
    for (std::size_t i = 0; i < count; ++i)
      disks[i] = disk_usage(std::move(disks[i].mount), statvfs_answers[i]);
  }
  last_disk_count = disks.size();
}

HostMetrics MetricsSampler::read_metrics() {
  State& s = *state_;
  HostMetrics metrics;

  s.read_cpu();
  metrics.cpu_pct = static_cast<double>(s.cpu_usage);

  s.read_memory();
  const MemoryFigures memory = memory_figures(s.memory);
  metrics.mem_total = memory.mem_total;
  metrics.mem_used = memory.mem_used;
  metrics.mem_pct = memory.mem_pct;
  metrics.swap_total = memory.swap_total;
  metrics.swap_used = memory.swap_used;

  const auto loadavg_text = s.loadavg.read();
  const LoadAverages loads = loadavg_text ? parse_loadavg(*loadavg_text) : LoadAverages{};
  metrics.load1 = loads.load1;
  metrics.load5 = loads.load5;
  metrics.load15 = loads.load15;

  std::optional<std::uint64_t> uptime;
  if (const auto uptime_text = s.uptime.read()) uptime = parse_uptime(*uptime_text);
  if (!uptime) uptime = s.system.sysinfo_uptime();
  metrics.uptime_s = uptime.value_or(0);

  s.read_disks(metrics.disks);
  return metrics;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

Sample make_sample(MetricsSampler& sampler, const WallClockFn& wall_clock) {
  Sample sample;
  sample.metrics = sampler.read_metrics();
  sample.sampled_at = unix_seconds(wall_clock ? wall_clock() : std::chrono::system_clock::now());
  return sample;
}

}  // namespace pelmora
