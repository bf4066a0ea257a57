#pragma once

// The pending samples kept on disk while the server is away, so a restart,
// an upgrade, a crash or a power loss during an outage loses none of them.
// Written only when samples are at risk; a healthy agent never touches it.
//
// The file is a header line and one record per line, appended and synced:
//
//   pelmora-agent pending 1
//   <crc32 of the rest, 8 hex digits> <sequence number> <the sample's JSON>
//
// A record is whole only with its newline and a matching check, so whatever
// moment a crash cuts a write at, reading back yields whole samples: a torn
// tail, zeros after a power loss or bytes of another format fail the check
// and are set aside. Sequence numbers only grow, so a sample is never read
// twice. Records are appended; the whole file is replaced (a synced 0600
// temporary file renamed over it, by the state file's rules) only when it is
// created, when it has grown well past the bound, and after a failed write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampler.hpp"

namespace pelmora {

// The directory systemd makes for the unit (RuntimeDirectory=): the file
// lives there when it is set, beside the state file otherwise.
inline constexpr const char* RUNTIME_DIRECTORY_ENV = "RUNTIME_DIRECTORY";
inline constexpr std::string_view PENDING_FILE_NAME = "pending";
// First line of every pending file: anything else is another format.
inline constexpr std::string_view PENDING_FILE_HEADER = "pelmora-agent pending 1\n";
// Appended to the file's path for the bytes that did not read back.
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".damaged";

// `runtime_directory`/pending when the variable's value is not empty (its
// first entry, where systemd lists several separated by ':'), else the state
// path with ".pending" appended.
std::filesystem::path pending_path(const std::filesystem::path& state_path,
                                   std::optional<std::string_view> runtime_directory);

// CRC-32 (the polynomial of zlib and Ethernet) of `bytes`.
std::uint32_t crc32(std::string_view bytes);

// A Sample from its JSON form, strictly: only text that the agent's own
// writer gives back byte for byte is accepted, so a sample read back is sent
// exactly as it was taken. nullopt for anything else.
std::optional<Sample> parse_sample_json(std::string_view json);

// One record line, newline included.
std::string encode_pending_record(std::uint64_t sequence, const Sample& sample);

// What a pending file's text reads back to.
struct DecodedPending {
  std::vector<Sample> samples;      // oldest first, at most the bound, the newest kept
  std::uint64_t last_sequence = 0;  // the highest number of a whole record
  std::size_t records = 0;          // whole records, those beyond the bound included
  std::string set_aside;            // the bytes that did not read: lines, or the whole text
};

// Reads `text` as a pending file: the whole records in order of their
// numbers, a number seen again skipped, the newest `max_samples` kept.
// A text without the header line is set aside whole.
DecodedPending decode_pending(std::string_view text, std::size_t max_samples);

// The pending file of one `run`. The caller numbers its samples from 1 over
// the run (those read back first), and hands over the pending buffer, oldest
// first, with the number of its newest sample; the file keeps track of what
// it holds. Every failure is a value: the samples stay in memory.
class PendingFile {
 public:
  PendingFile(std::filesystem::path path, std::size_t max_samples);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path set_aside_path() const;

  struct ReadBack {
    std::vector<Sample> samples;  // numbered 1 … size() for the caller
    bool found = false;           // a file was at the path
    // Set when part of the file did not read: the whole records were kept,
    // the rest written to `set_aside_path()` (or could not be).
    std::optional<std::string> damage;
    // The file could not be read at all (the system's error text).
    std::optional<std::string> error;
  };
  // Reads the file, once, before the first push. When part of it did not
  // read, those bytes go to the set-aside file and the file is rewritten with
  // the whole records, so the next start reads it cleanly.
  ReadBack read_back();

  struct WriteOutcome {
    std::optional<std::string> error;  // the system's error text, when the write failed
    // True for the first failure after a success (or the start): the one
    // failure of a series that is worth a log line.
    bool first_failure = false;
  };
  // Makes sure every sample of `pending` is in the file, appending those that
  // are not yet.
  WriteOutcome store(std::span<const Sample> pending, std::uint64_t newest);
  // The samples up to number `delivered` have reached the server: they leave
  // the file. What is still pending and already stored stays; when nothing
  // is, the file is removed.
  WriteOutcome delivered(std::uint64_t delivered, std::span<const Sample> pending, std::uint64_t newest);

  // Whether a file of ours with samples in it is at the path.
  bool holds_samples() const { return exists_; }
  // The number of the newest sample stored (0 for none).
  std::uint64_t stored_through() const { return stored_through_; }

 private:
  WriteOutcome outcome(std::optional<std::string> error);
  std::optional<std::string> append(std::span<const Sample> samples, std::uint64_t first);
  std::optional<std::string> replace(std::span<const Sample> samples, std::uint64_t first);
  std::optional<std::string> remove();
  std::uint64_t sequence_of(std::uint64_t number) const { return number + sequence_offset_; }

  std::filesystem::path path_;
  std::size_t max_samples_;
  std::uint64_t stored_through_ = 0;   // newest sample number in the file
  std::uint64_t sequence_offset_ = 0;  // the file's numbers run above what was read back
  std::size_t records_ = 0;            // records in the file, for the compaction
  bool exists_ = false;                // a file of ours is at the path
  bool replace_next_ = false;          // a failed write may have left a torn tail
  bool failing_ = false;               // the last write failed
};

}  // namespace pelmora
