#include "statvfs_runner.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace pelmora {

int system_statvfs(const char* path, FsSize& out) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return errno;
  out.bsize = st.f_bsize;
  out.blocks = st.f_blocks;
  out.bavail = st.f_bavail;
  return 0;
}

int statvfs_until_answer(const StatvfsFn& statvfs, const char* path, FsSize& size) {
  int rc;
  do {
    rc = statvfs(path, size);
  } while (rc == EINTR);
  return rc;
}

struct StatvfsRunner::Pool {
  StatvfsFn statvfs;
  std::mutex mutex;
  std::condition_variable work;      // workers wait here for calls
  std::condition_variable answered;  // the reader waits here for the last answer
  std::size_t workers = 0;
  std::size_t idle = 0;  // workers waiting for calls
  bool stopping = false;
  std::multiset<std::string>
      running;  // the paths whose calls are being made: the stuck mounts between readings
  // The reading open now (batch 0: none): its paths and answers, the indices
  // of the paths to call, the next of those and the answers still missing.
  std::uint64_t batch = 0;
  std::uint64_t last_batch = 0;
  std::span<const std::string> paths;
  std::vector<std::optional<FsSize>>* answers = nullptr;
  std::vector<std::size_t> asked;
  std::size_t next = 0;
  std::size_t unanswered = 0;
  std::uint64_t answers_given = 0;  // counts up, to tell progress

  void work_until_stopped();
};

void StatvfsRunner::Pool::work_until_stopped() {
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    work.wait(lock, [&] { return stopping || next < asked.size(); });
    --idle;
    if (stopping) break;
    const std::size_t index = asked[next++];
    const std::uint64_t call_batch = batch;
    const auto call = running.insert(paths[index]);
    lock.unlock();
    FsSize size;
    const int rc = statvfs_until_answer(statvfs, call->c_str(), size);
    lock.lock();
    running.erase(call);
    if (call_batch == batch) {
      if (rc == 0) (*answers)[index] = size;
      ++answers_given;
      if (--unanswered == 0) answered.notify_one();
    }
  }
  --workers;
}

StatvfsRunner::StatvfsRunner(StatvfsFn statvfs, std::chrono::milliseconds limit, MonotonicClockFn clock)
    : pool_(std::make_shared<Pool>()), limit_(limit), clock_(std::move(clock)) {
  pool_->statvfs = std::move(statvfs);
}

StatvfsRunner::~StatvfsRunner() {
  const std::lock_guard lock(pool_->mutex);
  pool_->stopping = true;
  pool_->work.notify_all();
}

void StatvfsRunner::query(std::span<const std::string> paths, std::vector<std::optional<FsSize>>& answers) {
  answers.assign(paths.size(), std::nullopt);
  Pool& p = *pool_;
  std::unique_lock lock(p.mutex);
  // No reading is open now, so every call still running is an earlier one.
  p.asked.clear();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (p.running.count(paths[i]) == 0) p.asked.push_back(i);
  }
  if (p.asked.empty()) return;

  p.batch = ++p.last_batch;
  p.paths = paths;
  p.answers = &answers;
  p.next = 0;
  p.unanswered = p.asked.size();
  wake_one_more(lock);
  if (p.workers == 0) {
    // Not even one thread could be started: the calls are made here.
    lock.unlock();
    for (const std::size_t i : p.asked) {
      FsSize size;
      if (statvfs_until_answer(p.statvfs, paths[i].c_str(), size) == 0) answers[i] = size;
    }
    lock.lock();
  } else {
    wait_for_answers(lock);
  }
  p.batch = 0;
  p.paths = {};
  p.answers = nullptr;
  p.asked.clear();
  p.next = 0;
  p.unanswered = 0;
}

void StatvfsRunner::wait_for_answers(std::unique_lock<std::mutex>& lock) {
  Pool& p = *pool_;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::steady_clock::duration wait = STALL;
  std::uint64_t seen = p.answers_given;
  for (;;) {
    if (p.answered.wait_for(lock, wait, [&] { return p.unanswered == 0; })) return;
    // The first look at the clock comes STALL after the calls were handed out.
    const auto now = clock_();
    if (!deadline) deadline = now + limit_ - STALL;
    if (now >= *deadline) return;
    wait = std::min<std::chrono::steady_clock::duration>(STALL, *deadline - now);
    if (p.answers_given == seen && p.next < p.asked.size()) wake_one_more(lock);
    seen = p.answers_given;
  }
}

// Wakes an idle worker, or starts one more unless there are MAX_WORKERS; a
// thread that cannot be started is done without.
void StatvfsRunner::wake_one_more(std::unique_lock<std::mutex>&) {
  Pool& p = *pool_;
  if (p.idle > 0) {
    p.work.notify_one();
    return;
  }
  if (p.workers >= MAX_WORKERS) return;
  try {
    std::thread([pool = pool_] { pool->work_until_stopped(); }).detach();
    ++p.workers;
  } catch (const std::system_error&) {
  }
}

}  // namespace pelmora
