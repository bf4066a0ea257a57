/*
 * Keeps a run's pending samples on disk as checksummed, numbered JSON lines and reads them back.
 * decode_pending splits the text into lines, decode_record checks each line's CRC and number, and
 * parse_sample_json accepts only JSON that re-encodes to the same bytes. PendingFile::read_back
 * uses this once at the start; afterwards store appends or replaces, and delivered shrinks or
 * removes the file. The object keeps stored_through_, records_, exists_ and replace_next_ in step
 * with what is on disk, and maps the caller's 1-based numbers to file numbers through
 * sequence_offset_.
 */
#include "pending_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "file_io.hpp"
#include "sample_json.hpp"
#include "state_file.hpp"

namespace pelmora {

namespace fs = std::filesystem;

namespace {

// Far beyond what 1440 samples of a host with thousands of mounts take; a
// larger file is not read into memory.
constexpr std::size_t MAX_PENDING_FILE_BYTES = std::size_t{256} << 20;

}  // namespace

fs::path pending_path(const fs::path& state_path, std::optional<std::string_view> runtime_directory) {
  if (runtime_directory) {
    // find gives npos when there is no ':', so substr takes the whole value; "/run/a:/run/b" gives
    // /run/a/pending, while a value starting with ':' has an empty first entry and falls back to
    // the state path.
    const std::string_view first = runtime_directory->substr(0, runtime_directory->find(':'));
    if (!first.empty()) return fs::path(std::string(first)) / std::string(PENDING_FILE_NAME);
  }
  fs::path path = state_path;
  path += ".pending";
  return path;
}

// ---- records -------------------------------------------------------------------

namespace {

// Entry i is byte i run through eight shift-and-xor steps, so crc32 needs only one lookup per
// input byte.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Built at compile time, so no table is computed at startup.
constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_crc_table();

using Json = nlohmann::json;

// Each reader takes what the writer writes and lets the byte-for-byte
// comparison at the end refuse every other spelling.
bool read_double(const Json& value, double& out) {
  if (value.is_null()) {
    out = std::numeric_limits<double>::quiet_NaN();  // the writer's form of a non-finite figure
    return true;
  }
  // Only a JSON float is taken; an integer-typed value such as 5 is refused here rather than left
  // to the byte comparison.
  if (!value.is_number_float()) return false;
  out = value.get<double>();
  return true;
}

// A missing key succeeds and leaves `out` unchanged; a present key must read as a double, null
// included.
bool read_optional_double(const Json& object, const char* key, std::optional<double>& out) {
  const auto found = object.find(key);
  if (found == object.end()) return true;
  double value = 0.0;
  if (!read_double(*found, value)) return false;
  out = value;
  return true;
}

// Required, and only a non-negative JSON integer qualifies; a float or a negative number fails.
bool read_u64(const Json& object, const char* key, std::uint64_t& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  out = found->get<std::uint64_t>();
  return true;
}

bool read_required_double(const Json& object, const char* key, double& out) {
  const auto found = object.find(key);
  return found != object.end() && read_double(*found, out);
}

// `mount`, `total`, `used` and `pct` are required, `inodes_pct` is optional; the && chain stops at
// the first field that fails.
bool read_disk(const Json& object, DiskUsage& disk) {
  if (!object.is_object()) return false;
  const auto mount = object.find("mount");
  if (mount == object.end() || !mount->is_string()) return false;
  disk.mount = mount->get<std::string>();
  return read_u64(object, "total", disk.total) && read_u64(object, "used", disk.used) &&
         read_required_double(object, "pct", disk.pct) &&
         read_optional_double(object, "inodes_pct", disk.inodes_pct);
}

// On failure `m` may be partly filled; callers drop the whole sample then.
bool read_metrics_json(const Json& object, HostMetrics& m) {
  if (!object.is_object()) return false;
  if (!read_required_double(object, "cpu_pct", m.cpu_pct) ||
      !read_optional_double(object, "load1", m.load1) || !read_optional_double(object, "load5", m.load5) ||
      !read_optional_double(object, "load15", m.load15) || !read_u64(object, "mem_total", m.mem_total) ||
      !read_u64(object, "mem_used", m.mem_used) || !read_required_double(object, "mem_pct", m.mem_pct) ||
      !read_u64(object, "swap_total", m.swap_total) || !read_u64(object, "swap_used", m.swap_used) ||
      !read_u64(object, "uptime_s", m.uptime_s))
    return false;
  const auto disks = object.find("disks");
  if (disks == object.end() || !disks->is_array()) return false;
  // Sized to the array first, so each disk is decoded in place at its index.
  m.disks.resize(disks->size());
  for (std::size_t i = 0; i < disks->size(); ++i)
    if (!read_disk((*disks)[i], m.disks[i])) return false;
  return true;
}

// The same writer the records are written with, which makes the strict comparison in
// parse_sample_json possible.
std::string sample_json(const Sample& sample) {
  JsonWriter writer;
  write_sample(writer, sample);
  return writer.take();
}

std::string format_record(std::uint64_t sequence, std::string_view json) {
  const std::string body = fmt::format("{} {}", sequence, json);
  // The CRC covers "sequence json", without its own field and the newline; sequence 7 gives eight
  // lowercase, zero-padded hex digits, a space, "7 ", the JSON and "\n".
  return fmt::format("{:08x} {}\n", crc32(body), body);
}

// The sequence number and sample of one line (newline removed), or nullopt.
std::optional<std::pair<std::uint64_t, Sample>> decode_record(std::string_view line) {
  constexpr std::size_t CHECK_DIGITS = 8;
  // Shortest acceptable line: eight check digits, a space and at least one body byte.
  if (line.size() < CHECK_DIGITS + 2 || line[CHECK_DIGITS] != ' ') return std::nullopt;
  std::uint32_t check = 0;
  const char* check_end = line.data() + CHECK_DIGITS;
  // All eight characters must be hex digits; a shorter number followed by other bytes fails the
  // end check.
  const auto [check_stop, check_error] = std::from_chars(line.data(), check_end, check, 16);
  if (check_error != std::errc() || check_stop != check_end) return std::nullopt;
  const std::string_view body = line.substr(CHECK_DIGITS + 1);
  if (crc32(body) != check) return std::nullopt;

  // The sequence must be a non-empty run of decimal digits ended by a space; a sign or a value
  // beyond 64 bits makes from_chars fail.
  const std::size_t space = body.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::uint64_t sequence = 0;
  const auto [stop, error] = std::from_chars(body.data(), body.data() + space, sequence);
  if (error != std::errc() || stop != body.data() + space) return std::nullopt;
  // Everything after the first space is the JSON, held to the byte-exact check.
  auto sample = parse_sample_json(body.substr(space + 1));
  if (!sample) return std::nullopt;
  return std::pair{sequence, std::move(*sample)};
}

}  // namespace

// Starts from all ones, folds each byte through the table and inverts the result at the end.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char byte : bytes) c = CRC_TABLE[(c ^ static_cast<unsigned char>(byte)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<Sample> parse_sample_json(std::string_view json) {
  // Without exceptions, malformed text gives a discarded value, which is not an object and so
  // returns nullopt.
  const Json root = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  Sample sample;
  const auto sampled_at = root.find("sampled_at");
  if (sampled_at == root.end() || !sampled_at->is_number_integer()) return std::nullopt;
  // An unsigned value above the int64 maximum is refused before get<std::int64_t> could wrap it.
  if (sampled_at->is_number_unsigned() &&
      sampled_at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  sample.sampled_at = sampled_at->get<std::int64_t>();
  const auto metrics = root.find("metrics");
  if (metrics == root.end() || !read_metrics_json(*metrics, sample.metrics)) return std::nullopt;
  // Key order, extra or repeated keys, white space and number spellings all
  // show up here.
  if (sample_json(sample) != json) return std::nullopt;
  return sample;
}

std::string encode_pending_record(std::uint64_t sequence, const Sample& sample) {
  return format_record(sequence, sample_json(sample));
}

DecodedPending decode_pending(std::string_view text, std::size_t max_samples) {
  DecodedPending decoded;
  // Empty text reads as nothing, with nothing set aside.
  if (text.empty()) return decoded;
  if (!text.starts_with(PENDING_FILE_HEADER)) {
    decoded.set_aside = std::string(text);
    return decoded;
  }
  std::deque<Sample> kept;
  bool any = false;
  std::size_t start = PENDING_FILE_HEADER.size();
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      decoded.set_aside.append(text.substr(start));  // a torn tail
      break;
    }
    const std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    auto record = decode_record(line);
    // Numbers only grow: one seen before is a sample already read.
    if (!record || (any && record->first <= decoded.last_sequence)) {
      decoded.set_aside.append(line);
      decoded.set_aside.push_back('\n');
      continue;
    }
    any = true;
    decoded.last_sequence = record->first;
    ++decoded.records;
    kept.push_back(std::move(record->second));
    // With max_samples 3 and records 1 to 5, samples 3, 4 and 5 stay, while records and
    // last_sequence both reach 5.
    if (kept.size() > max_samples) kept.pop_front();
  }
  decoded.samples.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return decoded;
}

// ---- the file ----------------------------------------------------------------------

PendingFile::PendingFile(fs::path path, std::size_t max_samples)
    : path_(std::move(path)), max_samples_(max_samples < 1 ? 1 : max_samples) {}

// For a path ending in "pending" this gives "pending.damaged" beside it.
fs::path PendingFile::set_aside_path() const {
  fs::path aside = path_;
  aside += std::string(SET_ASIDE_SUFFIX);
  return aside;
}

namespace {

// Only a regular file of this process's user is read back: samples someone
// else put there would be sent with this agent's credential.
std::optional<std::string> check_owner(const fs::path& path) {
  struct stat st {};
  // lstat examines the link itself; the only refusal is a regular file owned by another user,
  // which reports EACCES's text.
  if (::lstat(path.c_str(), &st) != 0) return os_error_text(errno);
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) return os_error_text(EACCES);
  return std::nullopt;
}

}  // namespace

PendingFile::ReadBack PendingFile::read_back() {
  ReadBack result;
  std::string text;
  try {
    const fs::path target = follow_state_links(path_);
    struct stat st {};
    // A path below a missing directory or a regular file holds no file either.
    if (::lstat(target.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return result;
    result.found = true;
    if (auto refused = check_owner(target)) {
      result.error = std::move(refused);
      return result;
    }
    text = read_whole_file(target, MAX_PENDING_FILE_BYTES);
  } catch (const Error& error) {
    result.found = true;
    result.error = error.message();
    return result;
  }

  DecodedPending decoded = decode_pending(text, max_samples_);
  result.samples = std::move(decoded.samples);
  // Numbered 1 … N for the caller; what follows runs above the file's numbers.
  sequence_offset_ =
      decoded.last_sequence > result.samples.size() ? decoded.last_sequence - result.samples.size() : 0;
  // Every sample kept was read from the file, so all of them count as stored.
  stored_through_ = result.samples.size();
  records_ = decoded.records;
  // True for any non-empty text, even when nothing in it read.
  exists_ = !text.empty();
  if (decoded.set_aside.empty()) return result;

  // Keep the bytes that did not read for whoever wants to look, then leave
  // only whole records, so the next start reads the file cleanly.
  std::string damage = fmt::format("{} bytes unreadable", decoded.set_aside.size());
  try {
    PreparedSave aside(set_aside_path());
    aside.commit_text(decoded.set_aside);
  } catch (const Error& error) {
    damage += fmt::format(", not set aside: {}", error.message());
  }
  // Rewrites the kept samples as 1 onward, which sequence_of maps back to their file numbers; with
  // no samples kept, replace removes the file instead.
  if (auto failed = replace(result.samples, 1)) damage += fmt::format(", not rewritten: {}", *failed);
  result.damage = std::move(damage);
  return result;
}

PendingFile::WriteOutcome PendingFile::outcome(std::optional<std::string> error) {
  WriteOutcome result;
  // Fail, fail, success, fail gives true, false, false, true.
  result.first_failure = error.has_value() && !failing_;
  failing_ = error.has_value();
  result.error = std::move(error);
  return result;
}

PendingFile::WriteOutcome PendingFile::store(std::span<const Sample> pending, std::uint64_t newest) {
  if (pending.empty() || stored_through_ >= newest) return outcome(std::nullopt);
  // `pending` holds numbers first to newest: newest 12 and five samples give first 8; with
  // stored_through_ 10, `from` is 11 and only 11 and 12 are written.
  const std::uint64_t first = newest - pending.size() + 1;
  const std::uint64_t from = std::max(first, stored_through_ + 1);
  const auto unstored = pending.subspan(static_cast<std::size_t>(from - first));
  // Records the bound has pushed out of memory stay in the file until it is
  // rewritten: at a quarter beyond the bound, once per that many samples.
  if (!exists_ || replace_next_ || records_ + unstored.size() > max_samples_ + max_samples_ / 4)
    return outcome(replace(pending, first));
  return outcome(append(unstored, from));
}

PendingFile::WriteOutcome PendingFile::delivered(std::uint64_t delivered, std::span<const Sample> pending,
                                                 std::uint64_t newest) {
  // Without a file of ours there is nothing to take out.
  if (!exists_) return outcome(std::nullopt);
  if (stored_through_ <= delivered || pending.empty()) return outcome(remove());
  // Samples stored while the delivered push was in flight stay.
  const std::uint64_t first = newest - pending.size() + 1;
  // With first 8, delivered 9 and stored_through_ 11, `from` is 10 and the two samples 10 and 11
  // are kept; 12, not yet stored, is left for store.
  const std::uint64_t from = std::max(first, delivered + 1);
  if (from > stored_through_) return outcome(remove());
  const auto kept = pending.subspan(static_cast<std::size_t>(from - first),
                                    static_cast<std::size_t>(stored_through_ - from + 1));
  return outcome(replace(kept, from));
}

std::optional<std::string> PendingFile::append(std::span<const Sample> samples, std::uint64_t first) {
  std::string bytes;
  // Encoded before the file is opened, so the descriptor is held only for the write itself.
  for (std::size_t i = 0; i < samples.size(); ++i)
    bytes += encode_pending_record(sequence_of(first + i), samples[i]);
  try {
    const fs::path target = follow_state_links(path_);
    // O_APPEND puts every write at the end, O_NOFOLLOW refuses a symlink at the last component,
    // and O_NONBLOCK keeps the open of a FIFO from blocking.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return replace(samples, first);  // removed meanwhile: start afresh
      throw os_error(errno);
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      error = EEXIST;  // never written into: a special file or someone else's
    } else if (const int written = write_all(fd, bytes); written != 0) {
      // Cut the partial record off again; if that fails too, the next write
      // replaces the whole file rather than appending after a torn tail.
      if (::ftruncate(fd, st.st_size) != 0) replace_next_ = true;
      ::close(fd);
      throw write_error(written);
    } else if (::fsync(fd) != 0) {
      error = errno;
      // The bytes may not all be on disk, so the next store replaces the file rather than
      // appending to it.
      replace_next_ = true;
    }
    ::close(fd);
    if (error != 0) throw os_error(error);
  } catch (const Error& error) {
    return error.message();
  }
  // Updated only after both the write and the sync succeeded.
  stored_through_ = first + samples.size() - 1;
  records_ += samples.size();
  return std::nullopt;
}

std::optional<std::string> PendingFile::replace(std::span<const Sample> samples, std::uint64_t first) {
  // Zero samples leave no file, not an empty one with only a header.
  if (samples.empty()) return remove();
  // The header first, so decode_pending recognises the format.
  std::string bytes(PENDING_FILE_HEADER);
  for (std::size_t i = 0; i < samples.size(); ++i)
    bytes += encode_pending_record(sequence_of(first + i), samples[i]);
  try {
    PreparedSave save(path_);
    save.commit_text(bytes);
  } catch (const Error& error) {
    // After a failed replace the next store tries a full replace again.
    replace_next_ = true;
    return error.message();
  }
  exists_ = true;
  replace_next_ = false;
  stored_through_ = first + samples.size() - 1;
  // The file now holds exactly these samples, so the compaction count restarts from them.
  records_ = samples.size();
  return std::nullopt;
}

std::optional<std::string> PendingFile::remove() {
  try {
    const fs::path target = follow_state_links(path_);
    // A file that is already gone counts as removed.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      // A directory that forbids removing may still let the file be emptied,
      // which reads back as nothing pending.
      const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) throw os_error(error);
      struct stat st {};
      // Only a regular file is truncated, and zero bytes read back as nothing pending.
      const bool emptied = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
      ::close(fd);
      if (!emptied) throw os_error(error);
    }
  } catch (const Error& error) {
    return error.message();
  }
  // Whether unlinked or emptied, no samples remain in the file.
  exists_ = false;
  replace_next_ = false;
  records_ = 0;
  return std::nullopt;
}

}  // namespace pelmora
