#pragma once

// The fakes that stand in for the agent's seams in tests, one per seam.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "clock.hpp"
#include "run_command.hpp"

namespace pelmora::test {

// A Clock that runs with the system's monotonic clock from where it was made,
// so timers waiting on it still end, and moves on further only when told:
// `advance` moves both clocks at once, as a hold-up would but without waiting
// for it; `step_wall` sets the wall clock forward or back on its own, as an
// operator or a time daemon would. Advance between the waits of the code under
// test (from inside a reading, say): a wait already under way ends on the
// system's time. Safe to read and move from any thread.
class FakeClock {
 public:
  explicit FakeClock(WallClock::time_point wall_start = WallClock::time_point{},
                     MonotonicClock::time_point monotonic_start = MonotonicClock::time_point{})
      : monotonic_start_(monotonic_start), wall_start_(wall_start), real_start_(MonotonicClock::now()) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The seam, reading this clock; the clock must outlive it.
  Clock clock() {
    return Clock{[this] { return monotonic(); }, [this] { return wall(); }};
  }

  MonotonicClock::time_point monotonic() const {
    const std::lock_guard lock(mutex_);
    return monotonic_start_ + advanced_ + (MonotonicClock::now() - real_start_);
  }
  WallClock::time_point wall() const {
    const std::lock_guard lock(mutex_);
    return wall_start_ + wall_stepped_ +
           std::chrono::duration_cast<WallClock::duration>(advanced_ + (MonotonicClock::now() - real_start_));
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
  mutable std::mutex mutex_;
  MonotonicClock::time_point monotonic_start_;
  WallClock::time_point wall_start_;
  MonotonicClock::time_point real_start_;
  MonotonicClock::duration advanced_{};
  WallClock::duration wall_stepped_{};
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
