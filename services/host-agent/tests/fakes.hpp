#pragma once

// The fakes that stand in for the agent's seams in tests, one per seam.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "clock.hpp"
#include "environment.hpp"
#include "run_command.hpp"
#include "statvfs_runner.hpp"

namespace pelmora::test {

// The environment the code under test is handed: only the variables set
// here, none of the test process's own. Copies are independent sets.
class FakeEnvironment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  void set(const std::string& name, const std::string& value) { variables_[name] = value; }
  void unset(const std::string& name) { variables_.erase(name); }

  // The seam, reading this set at each call, so later changes show; the
  // set must outlive it.
  EnvironmentLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      const auto found = variables_.find(name);
      if (found == variables_.end()) return std::nullopt;
      return found->second;
    };
  }

 private:
  std::map<std::string, std::string> variables_;
};

// A Clock that runs with the system's monotonic clock from where it was made,
// so timers waiting on it still end, and moves on further only when told
// (one made by `stopped` moves only when told): `advance` moves both clocks at once, as a hold-up would but
// without waiting for it; `step_wall` sets the wall clock forward or back on its own, as an operator or a
// time daemon would. Advance between the waits of the code under test (from inside a reading, say): a wait
// already under way ends on the system's time. Safe to read and move from any thread.
class FakeClock {
 public:
  explicit FakeClock(WallClock::time_point wall_start = WallClock::time_point{},
                     MonotonicClock::time_point monotonic_start = MonotonicClock::time_point{})
      : monotonic_start_(monotonic_start), wall_start_(wall_start), real_start_(MonotonicClock::now()) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // A clock that stands still between `advance` calls, for code that only
  // compares readings (the sampler's 200 ms rule, the statvfs time limit).
  // Both clocks start at their epoch.
  static FakeClock stopped() { return FakeClock(Stopped{}); }

  // The seam, reading this clock; the clock must outlive it.
  Clock clock() {
    return Clock{[this] { return monotonic(); }, [this] { return wall(); }};
  }

  MonotonicClock::time_point monotonic() const {
    const std::lock_guard lock(mutex_);
    return monotonic_start_ + advanced_ + real_elapsed();
  }
  WallClock::time_point wall() const {
    const std::lock_guard lock(mutex_);
    return wall_start_ + wall_stepped_ +
           std::chrono::duration_cast<WallClock::duration>(advanced_ + real_elapsed());
  }

  void advance(MonotonicClock::duration by) {
    const std::lock_guard lock(mutex_);
    advanced_ += by;
  }
  void step_wall(WallClock::duration by) {
    const std::lock_guard lock(mutex_);
    wall_stepped_ += by;
  }

 private:
  struct Stopped {};
  explicit FakeClock(Stopped) : FakeClock() { stopped_ = true; }

  MonotonicClock::duration real_elapsed() const {
    return stopped_ ? MonotonicClock::duration{} : MonotonicClock::now() - real_start_;
  }

  mutable std::mutex mutex_;
  bool stopped_ = false;
  MonotonicClock::time_point monotonic_start_;
  WallClock::time_point wall_start_;
  MonotonicClock::time_point real_start_;
  MonotonicClock::duration advanced_{};
  WallClock::duration wall_stepped_{};
};

// Stands in for statvfs: answers from a table, counts EINTR answers down, and
// records every path it was asked about.
struct FakeStatvfs {
  std::map<std::string, FsSize> sizes;  // paths that succeed
  std::map<std::string, int> errors;    // paths that fail with this errno
  std::map<std::string, int> eintr_before_answer;
  std::vector<std::string> calls;

  StatvfsFn fn() {
    return [this](const char* path, FsSize& out) {
      calls.emplace_back(path);
      if (auto it = eintr_before_answer.find(path); it != eintr_before_answer.end() && it->second > 0) {
        --it->second;
        return EINTR;
      }
      if (auto it = errors.find(path); it != errors.end()) return it->second;
      if (auto it = sizes.find(path); it != sizes.end()) {
        out = it->second;
        return 0;
      }
      return ENOENT;
    };
  }
};

// Stands in for file systems of which some hang: a call on a path in `hung`
// blocks until release(); every other call, and every call after release,
// answers at once with `size`. Shared with the function it hands out, so a
// call that returns after the test is done still finds it.
struct BlockingStatvfs {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> hung;
  bool released = false;
  FsSize size{1024, 100, 25};
  std::map<std::string, int> calls;     // made, per path
  std::map<std::string, int> returned;  // answered, per path

  static StatvfsFn fn(const std::shared_ptr<BlockingStatvfs>& fs) {
    return [fs](const char* path, FsSize& out) {
      std::unique_lock lock(fs->mutex);
      ++fs->calls[path];
      if (fs->hung.count(path) != 0) fs->changed.wait(lock, [&] { return fs->released; });
      ++fs->returned[path];
      fs->changed.notify_all();
      out = fs->size;
      return 0;
    };
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int calls_of(const std::string& path) {
    const std::lock_guard lock(mutex);
    return calls[path];
  }
  int returned_of(const std::string& path) {
    const std::lock_guard lock(mutex);
    return returned[path];
  }
  bool wait_returned(const std::string& path, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return returned[path] >= count; });
  }
};

// Releases the hung calls when the test ends, however it ends.
struct ReleaseAtEnd {
  std::shared_ptr<BlockingStatvfs> fs;
  ~ReleaseAtEnd() { fs->release(); }
};

// The signals of `run`, sent by the test: `send` queues one, `fail_wait`
// makes the next wait fail with that error. A waiting `next` looks for them
// every millisecond. Safe to use from any thread.
class FakeSignals : public RunSignals {
 public:
  void send(int signal) {
    const std::lock_guard lock(mutex_);
    queued_.push_back(signal);
  }
  void fail_wait(std::error_code error) {
    const std::lock_guard lock(mutex_);
    failure_ = error;
  }
  bool stop_defaults_restored() const {
    const std::lock_guard lock(mutex_);
    return restored_;
  }
  // Signals sent but not yet taken by a wait.
  std::size_t queued() const {
    const std::lock_guard lock(mutex_);
    return queued_.size();
  }

  asio::awaitable<int> next() override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
      if (const auto signal = take()) co_return *signal;
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
  void restore_stop_defaults() override {
    const std::lock_guard lock(mutex_);
    restored_ = true;
  }
  void cancel() override {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

 private:
  // The next signal, nullopt when there is none yet; throws as a failed or
  // cancelled wait does.
  std::optional<int> take() {
    const std::lock_guard lock(mutex_);
    if (cancelled_) {
      cancelled_ = false;
      throw std::system_error(asio::error::operation_aborted);
    }
    if (failure_) throw std::system_error(*failure_);
    if (queued_.empty()) return std::nullopt;
    const int signal = queued_.front();
    queued_.pop_front();
    return signal;
  }

  mutable std::mutex mutex_;
  std::deque<int> queued_;
  std::optional<std::error_code> failure_;
  bool restored_ = false;
  bool cancelled_ = false;
};

}  // namespace pelmora::test
