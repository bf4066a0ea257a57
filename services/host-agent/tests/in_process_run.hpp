#pragma once

// `run` inside the test process, as the program runs it (run_daemon on a
// Runtime of its own), with the test's environment and clock, signals sent
// by the test, a sample period of milliseconds and the events collected. For
// runs whose file systems or files the test arranges (a mount that hangs, a
// disk that fills up) without waiting for the program's one-second grid.

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "environment.hpp"
#include "fakes.hpp"
#include "runtime.hpp"

namespace pelmora::test {

class InProcessRun {
 public:
  // Starts `run` on `state_path`: a sample period of `period_per_second`
  // for each second the state asks for. `environment` must outlive the run.
  InProcessRun(const std::filesystem::path& state_path, EnvironmentLookup environment, Clock clock = {},
               std::chrono::milliseconds period_per_second = std::chrono::milliseconds(20));
  // Stops the run with SIGTERM unless the test has stopped it.
  ~InProcessRun();
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;

  // Sends `signal`; the signal's number `run` returned, nullopt when it has
  // not returned within a minute. Rethrows what it threw.
  std::optional<int> stop(int signal);

  // The events logged so far, each as the log writes it without colour and
  // stamped with the epoch.
  std::vector<std::string> events() const;

 private:
  FakeSignals signals_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  Runtime runtime_;
  std::future<int> result_;
};

}  // namespace pelmora::test
