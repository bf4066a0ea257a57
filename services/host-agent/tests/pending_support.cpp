/*
 * Test helpers that turn pushed request bodies and pending files into compact JSON strings that
 * can be compared, plus a ledger that classifies each sample across a series of agent processes.
 * process_ended appends only the requests that are new since the previous call and records what
 * the pending file still held. It must therefore be called once per process, in order, with the
 * server's cumulative request log. check then keys every sample by its JSON text, traces where it
 * was sent, delivered and left, and counts it as delivered, lost or duplicated, excusing what a
 * kill right after a request explains.
 */
#include "pending_support.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "file_io.hpp"
#include "pending_file.hpp"
#include "sample_json.hpp"
#include "state_file.hpp"

namespace pelmora::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t BOUND = 1440;

// Any status from 200 through 299 counts as taken; for example 204 does, while 199 and 300 do not.
bool answered_ok(const RecordedRequest& request) {
  return request.answered >= 200 && request.answered <= 299;
}

}  // namespace

// Writes a fixed server, agent id and token with a single monitoring module, so the agent under
// test reads its ingest URL and both intervals from this file.
std::filesystem::path write_run_state(const TempDir& dir, const std::string& ingest_url,
                                      std::uint64_t sample_s, std::uint64_t push_s) {
  AgentState state;
  state.server = "https://api.pelmora.test";
  state.agent_id = "agent-7f3a";
  state.agent_token = "tok_secret_42";
  state.modules["monitoring"] = ModuleConfig{ingest_url, sample_s, push_s};
  auto path = dir / "agent.toml";
  write_file(path, serialize_state(state));
  return path;
}

std::vector<std::string> samples_in(const RecordedRequest& request) {
  std::vector<std::string> samples;
  // With exceptions turned off, a malformed body parses to a discarded value that is not an
  // object, so this returns no samples instead of throwing.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("samples") || !body["samples"].is_array()) return samples;
  // ordered_json keeps keys in their written order, so two samples compare equal as strings only
  // when both carry their keys in the same order.
  for (const Json& sample : body["samples"]) samples.push_back(sample.dump());
  return samples;
}

std::vector<std::string> samples_in_file(const std::filesystem::path& path) {
  std::vector<std::string> samples;
  const auto text = read_optional_file(path, std::size_t{256} << 20);
  if (!text) return samples;
  for (const Sample& sample : decode_pending(*text, BOUND).samples) {
    JsonWriter writer;
    // Each decoded sample is rewritten with the agent's own writer and re-dumped through
    // ordered_json, so its text takes the same compact form as the samples from a request body.
    write_sample(writer, sample);
    samples.push_back(Json::parse(writer.view()).dump());
  }
  return samples;
}

void DeliveryLedger::process_ended(const std::vector<RecordedRequest>& requests_so_far,
                                   const std::filesystem::path& pending) {
  Process process;
  // requests_so_far is the server's full log, so only the tail past what earlier processes took
  // belongs to this process; first_request to end_request is its half-open range.
  process.first_request = requests_.size();
  for (std::size_t i = requests_.size(); i < requests_so_far.size(); ++i)
    requests_.push_back(requests_so_far[i]);
  process.end_request = requests_.size();
  process.left_in_file = samples_in_file(pending);
  processes_.push_back(std::move(process));
}

DeliveryLedger::Counts DeliveryLedger::check() const {
  struct Trace {
    std::vector<std::size_t> sent_in;       // requests, in order
    std::vector<std::size_t> delivered_in;  // requests answered 2xx
    std::set<std::size_t> left_by;          // processes whose file held it at their end
  };
  std::map<std::string, Trace> traces;
  // Maps each request index to the process that sent it; the ranges are contiguous, so every
  // recorded request gets exactly one process.
  std::vector<std::size_t> process_of(requests_.size());
  for (std::size_t p = 0; p < processes_.size(); ++p) {
    for (std::size_t r = processes_[p].first_request; r < processes_[p].end_request; ++r) process_of[r] = p;
    for (const auto& sample : processes_[p].left_in_file) traces[sample].left_by.insert(p);
  }
  for (std::size_t r = 0; r < requests_.size(); ++r) {
    for (const auto& sample : samples_in(requests_[r])) {
      traces[sample].sent_in.push_back(r);
      if (answered_ok(requests_[r])) traces[sample].delivered_in.push_back(r);
    }
  }
  // A request after which its process sent nothing more: the process was
  // stopped before it could act on the answer.
  auto last_of_its_process = [&](std::size_t r) { return r + 1 == processes_[process_of[r]].end_request; };

  Counts counts;
  for (const auto& [sample, trace] : traces) {
    ++counts.seen;
    // The text before the metrics key names the sample in details; if that key is absent, find
    // returns npos and the whole text is kept.
    const std::string what = sample.substr(0, sample.find(",\"metrics\""));
    // A never-delivered sample is excused only when it was sent, no file kept it, and its last
    // send was its process's final request. A sample that was never sent counts as lost.
    if (trace.delivered_in.empty()) {
      const std::size_t last = trace.sent_in.empty() ? 0 : trace.sent_in.back();
      if (!trace.sent_in.empty() && trace.left_by.empty() && last_of_its_process(last)) {
        ++counts.lost_in_window;
      } else {
        ++counts.lost;
        counts.details += "lost " + what + "\n";
      }
      continue;
    }
    ++counts.delivered;
    // Every delivery but the last must be one its process never heard of:
    // the last request of a process that left the sample in its file.
    bool in_window = true;
    for (std::size_t i = 0; i + 1 < trace.delivered_in.size(); ++i) {
      const std::size_t r = trace.delivered_in[i];
      in_window = in_window && last_of_its_process(r) && trace.left_by.count(process_of[r]) > 0;
    }
    // A single delivery is never a duplicate, whatever in_window holds.
    if (trace.delivered_in.size() > 1) {
      if (in_window) {
        ++counts.duplicated_in_window;
      } else {
        ++counts.duplicated;
        counts.details += "duplicated " + what + "\n";
      }
    }
  }
  return counts;
}

}  // namespace pelmora::test
