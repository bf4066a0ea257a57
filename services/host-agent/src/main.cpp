// Entry point: prepare the process, build the runtime, run one command.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "enroll.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "file_io.hpp"
#include "logging.hpp"
#include "run_command.hpp"
#include "runtime.hpp"
#include "state_file.hpp"
#include "status_report.hpp"

namespace {

// Text of the entry point itself (help, version, usage, the error report),
// written after the log lines queued before it. Returns what write_all returns.
int write_out(int fd, std::string_view text) {
  pelmora::flush_logging();
  return text.empty() ? 0 : pelmora::write_all(fd, text);
}

// Standard error, and whether it is the journal: then every line is written
// as an error.
struct ErrorStream {
  bool journal = false;
};

int write_err(const ErrorStream& stream, std::string_view text) {
  if (!stream.journal) return write_out(STDERR_FILENO, text);
  return write_out(STDERR_FILENO,
                   pelmora::prefix_lines(text, pelmora::journal_prefix(pelmora::Level::Error)));
}

// The error report on standard error. Nobody is left to hear of it when that
// fails; the exit status says it.
int report_error(const ErrorStream& stream, const pelmora::Error& error) {
  static_cast<void>(write_err(stream, pelmora::format_error_report(error)));
  return 1;
}

// Help, version or a usage error. Help and version that did not reach standard
// output fail like any command whose output was lost; a usage error keeps its
// status when its text cannot be written.
int finish_cli_exit(const ErrorStream& stream, const pelmora::CliExit& exit) {
  if (const int written = write_out(STDOUT_FILENO, exit.out); written != 0)
    return report_error(stream, pelmora::write_error(written));
  static_cast<void>(write_err(stream, exit.err));
  return exit.status;
}

// Ends the process the way `signal` ends it by default, so whoever waits for
// it (a shell, systemd) sees the stop it asked for.
[[noreturn]] void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// `stop_signal` receives the signal that ended `run`. The environment is
// read here and handed to every part that reads a variable.
asio::awaitable<int> main_task(std::vector<std::string> args, int& stop_signal) {
  using namespace pelmora;
  const EnvironmentLookup environment = process_environment();
  const ErrorStream stream{is_journal_stream(STDERR_FILENO, environment)};
  install_logging(environment);
  auto parsed = parse_cli(args, environment);
  if (auto* exit = std::get_if<CliExit>(&parsed)) co_return finish_cli_exit(stream, *exit);
  Cli& cli = std::get<Cli>(parsed);
  const auto state_path = resolve_state_path(cli.state, environment);
  try {
    switch (cli.command) {
      case Command::Enroll:
        if (cli.enroll.once && keep_existing_enrollment(state_path)) break;
        if (auto exit = take_token_file(cli.enroll)) co_return finish_cli_exit(stream, *exit);
        co_await enroll_agent(std::move(cli.enroll.token), std::move(cli.enroll.server),
                              std::move(cli.enroll.labels), state_path, environment);
        break;
      case Command::Run: stop_signal = co_await run_daemon(state_path, environment); break;
      case Command::Status: show_status(state_path); break;
    }
  } catch (const Error& error) {
    co_return report_error(stream, error);
  } catch (const std::exception& error) {
    co_return report_error(stream, Error(error.what()));
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelmora::prepare_process();
  pelmora::tune_allocator();
  pelmora::Runtime runtime;
  int stop_signal = 0;
  const int status =
      runtime.block_on(main_task(std::vector<std::string>(argv + 1, argv + argc), stop_signal));
  pelmora::flush_logging();
  // Before the runtime is torn down: a push abandoned at the stop may still
  // have work queued on it.
  if (stop_signal != 0) end_by_signal(stop_signal);
  return status;
}
