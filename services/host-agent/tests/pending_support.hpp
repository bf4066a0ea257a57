#pragma once

// Helpers for tests that follow samples through outages and restarts of the
// built agent: a state file for `run`, the samples of a pushed body and of a
// pending file in one comparable form, and a ledger of what was sent, what
// was delivered and what each stopped process left in its pending file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "test_support.hpp"

namespace pelmora::test {

// A state file `agent.toml` in `dir` whose "monitoring" module pushes to
// `ingest_url`.
std::filesystem::path write_run_state(const TempDir& dir, const std::string& ingest_url,
                                      std::uint64_t sample_s, std::uint64_t push_s);

// The samples of a pushed body, each as its compact JSON text.
std::vector<std::string> samples_in(const RecordedRequest& request);
// The samples a pending file reads back to, in the same form (none when
// there is no file).
std::vector<std::string> samples_in_file(const std::filesystem::path& path);

// Samples seen over a series of agent processes against one server. Call
// `process_ended` after each process is gone (with the server's requests so
// far and the pending file it left), then `check`.
class DeliveryLedger {
 public:
  void process_ended(const std::vector<RecordedRequest>& requests_so_far,
                     const std::filesystem::path& pending);

  struct Counts {
    std::size_t seen = 0;                  // samples sent in any request or left in a file
    std::size_t delivered = 0;             // of those, taken by the server (a 2xx) at least once
    std::size_t lost = 0;                  // never delivered, outside the windows below
    std::size_t duplicated = 0;            // delivered more than once, outside the window below
    std::size_t lost_in_window = 0;        // sent last before a kill, refused, not yet written
    std::size_t duplicated_in_window = 0;  // delivered last before a kill, still in the file
    std::string details;                   // one line per sample counted as lost or duplicated
  };
  Counts check() const;

 private:
  struct Process {
    std::size_t first_request = 0;
    std::size_t end_request = 0;  // one past its last request
    std::vector<std::string> left_in_file;
  };
  std::vector<RecordedRequest> requests_;
  std::vector<Process> processes_;
};

}  // namespace pelmora::test
