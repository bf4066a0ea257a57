#pragma once

// The clocks the agent reads: a monotonic one that schedules and a wall clock
// that stamps. One small seam, so tests can step either clock by hand; a
// default-made Clock reads the system's clocks.

#include <chrono>
#include <functional>

namespace pelmora {

using MonotonicClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Clock {
  // Never goes back; what the sample grid and every time limit run on.
  std::function<MonotonicClock::time_point()> monotonic = [] { return MonotonicClock::now(); };
  // May be set forward or back at any time; only ever used for stamps.
  std::function<WallClock::time_point()> wall = [] { return WallClock::now(); };
};

}  // namespace pelmora
