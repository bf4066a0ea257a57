// Entry point: prepare the process, build the runtime, run one command.

#include <unistd.h>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "enroll.hpp"
#include "error.hpp"
#include "file_io.hpp"
#include "logging.hpp"
#include "run_loop.hpp"
#include "runtime.hpp"
#include "state_file.hpp"
#include "status_report.hpp"

namespace {

// Output of the entry point; a stream that cannot be written changes nothing.
void write_out(int fd, std::string_view text) { static_cast<void>(pelmora::write_all(fd, text)); }

asio::awaitable<int> main_task(std::vector<std::string> args) {
  using namespace pelmora;
  install_logging();
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_out(STDOUT_FILENO, exit->out);
    write_out(STDERR_FILENO, exit->err);
    co_return exit->status;
  }
  Cli& cli = std::get<Cli>(parsed);
  const auto state_path = resolve_state_path(cli.state);
  try {
    switch (cli.command) {
      case Command::Enroll:
        co_await enroll_agent(std::move(cli.enroll.token), std::move(cli.enroll.server),
                              std::move(cli.enroll.labels), state_path);
        break;
      case Command::Run: co_await run_daemon(state_path); break;
      case Command::Status: show_status(state_path); break;
    }
  } catch (const Error& error) {
    write_out(STDERR_FILENO, format_error_report(error));
    co_return 1;
  } catch (const std::exception& error) {
    write_out(STDERR_FILENO, format_error_report(Error(error.what())));
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelmora::prepare_process();
  pelmora::Runtime runtime;
  return runtime.block_on(main_task(std::vector<std::string>(argv + 1, argv + argc)));
}
