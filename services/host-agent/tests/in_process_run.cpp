#include "in_process_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <utility>

#include "logging.hpp"
#include "run_command.hpp"

namespace pelmora::test {

InProcessRun::InProcessRun(const std::filesystem::path& state_path, EnvironmentLookup environment,
                           Clock clock, std::chrono::milliseconds period_per_second) {
  RunSystem system;
  system.clock = std::move(clock);
  system.signals = &signals_;
  system.period_of = [period_per_second](std::uint64_t sample_s) { return sample_s * period_per_second; };
  system.log = [this](Level level, std::string_view message, std::initializer_list<LogField> fields) {
    std::string line =
        format_log_line(std::chrono::system_clock::time_point(), level, LOG_TARGET, message, fields, false);
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  };
  result_ =
      asio::co_spawn(runtime_.executor(), run_daemon(state_path, std::move(environment), std::move(system)),
                     asio::use_future);
}

InProcessRun::~InProcessRun() {
  if (!result_.valid()) return;
  try {
    static_cast<void>(stop(SIGTERM));
  } catch (...) {  // what the run threw matters only to a test that stopped it
  }
}

std::optional<int> InProcessRun::stop(int signal) {
  signals_.send(signal);
  if (result_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return result_.get();
}

std::vector<std::string> InProcessRun::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace pelmora::test
