// Rounds of `kill -9` at random moments while the server is away or comes
// and goes, then one agent that runs until everything is delivered. Counts
// the samples lost and duplicated over all rounds:
//
//   pending_fault_round [--rounds N] [--seed S] [--longest-ms MS]
//
// A sample counts as seen once a request carried it or a stopped agent left
// it in its file. Two windows are counted apart: a kill between the server's
// 2xx and the file's update (the next agent sends those samples again), and
// a kill between a refusal and the write of samples that were not yet in the
// file (taken while the server was up). Anything else lost or duplicated
// fails the run (exit status 1).

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "loopback.hpp"
#include "pending_support.hpp"
#include "test_support.hpp"

namespace pelmora::test {
namespace {

using namespace std::chrono_literals;

struct Options {
  int rounds = 200;
  unsigned seed = std::random_device{}();
  int longest_ms = 3000;  // a kill comes at most this long after the start
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--rounds") options.rounds = value;
    if (name == "--seed") options.seed = static_cast<unsigned>(value);
    if (name == "--longest-ms") options.longest_ms = value;
  }
  return options;
}

// Turns the server's answers between 503 and 200 at random moments while it
// runs, or keeps 503 for the whole round.
class Flapping {
 public:
  Flapping(LoopbackServer& server, std::mt19937& random, bool flapping) : server_(server) {
    server_.set_fallback(Reply{.status = 503});
    if (!flapping) return;
    const unsigned seed = random();
    thread_ = std::thread([this, seed] {
      std::mt19937 local(seed);
      bool up = false;
      while (!done_) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(100, 900)(local)));
        up = !up;
        server_.set_fallback(Reply{.status = up ? 200 : 503});
      }
    });
  }
  ~Flapping() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  LoopbackServer& server_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int run(const Options& options) {
  TempDir dir;
  LoopbackServer server;
  const auto state = write_run_state(dir, server.url("/ingest"), 1, 1);
  const auto pending = dir / "agent.toml.pending";
  const std::vector<std::string> args = {"run", "--state", state.string()};
  const Env env = {{"NO_COLOR", "1"}, {"PELMORA_LOG", "off"}};
  std::mt19937 random(options.seed);
  DeliveryLedger ledger;
  int flapping_rounds = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const bool flapping = random() % 2 == 0;
    flapping_rounds += flapping ? 1 : 0;
    const auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution(0, options.longest_ms)(random));
    {
      Flapping answers(server, random, flapping);
      AgentProcess agent(args, env);
      std::this_thread::sleep_for(delay);
      agent.stop(SIGKILL);
    }
    ledger.process_ended(server.requests(), pending);
  }

  // The server stays up: one agent delivers what is left, then stops.
  server.set_fallback(Reply{.status = 200});
  {
    AgentProcess agent(args, env);
    const std::size_t before = server.requests().size();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline &&
           (std::filesystem::exists(pending) || server.requests().size() <= before))
      std::this_thread::sleep_for(20ms);
    agent.stop(SIGTERM);
  }
  ledger.process_ended(server.requests(), pending);

  const auto counts = ledger.check();
  std::printf(
      "fault round: %d rounds (%d with a flapping server, %d with the server away), seed %u, kills within %d "
      "ms\n"
      "  samples seen %zu, delivered %zu\n"
      "  lost %zu, duplicated %zu\n"
      "  in the windows: duplicated %zu (killed between the 2xx and the file's update), "
      "lost %zu (killed between a refusal and the write)\n",
      options.rounds, flapping_rounds, options.rounds - flapping_rounds, options.seed, options.longest_ms,
      counts.seen, counts.delivered, counts.lost, counts.duplicated, counts.duplicated_in_window,
      counts.lost_in_window);
  std::fputs(counts.details.c_str(), stdout);
  return counts.lost == 0 && counts.duplicated == 0 && counts.seen > 0 ? 0 : 1;
}

}  // namespace
}  // namespace pelmora::test

int main(int argc, char** argv) { return pelmora::test::run(pelmora::test::parse_options(argc, argv)); }
