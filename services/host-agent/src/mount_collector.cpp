#include "mount_collector.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>

#include "sampler_parsers.hpp"
#include "utf8.hpp"

namespace pelmora {

namespace {

std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

std::size_t MountCollector::collect(std::string_view proc_mounts, std::vector<DiskUsage>& disks,
                                    std::vector<std::string>& paths) {
  disks.clear();
  std::fill(slots_.begin(), slots_.end(), 0u);
  for_each_line(proc_mounts, [&](std::string_view line) {
    const MountLine fields = split_mount_line(line);
    decode_mount_escapes(fields.mount_point, decoded_);
    if (!mount_is_reported(fields.device, decoded_, fields.type)) return;

    std::string_view text = decoded_;
    if (!valid_utf8(decoded_)) {
      replaced_ = lossy_utf8(decoded_);
      text = replaced_;
    }
    if (!insert(text, disks)) return;
    DiskUsage& disk = disks.emplace_back();
    disk.mount = text;
    // The path given to statvfs is the decoded bytes, not the display text.
    if (paths.size() < disks.size()) paths.emplace_back();
    paths[disks.size() - 1] = decoded_;
  });
  return disks.size();
}

// False when `text` is the mount of an entry already made; otherwise notes
// it as the entry about to be appended at index disks.size().
bool MountCollector::insert(std::string_view text, const std::vector<DiskUsage>& disks) {
  if ((disks.size() + 1) * 2 > slots_.size()) rebuild(disks);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = static_cast<std::uint32_t>(disks.size() + 1);
      return true;
    }
    if (disks[slots_[i] - 1].mount == text) return false;
  }
}

// Grows the table to at most a quarter full and enters the entries so far.
void MountCollector::rebuild(const std::vector<DiskUsage>& disks) {
  slots_.assign(std::max<std::size_t>(64, std::bit_ceil((disks.size() + 1) * 4)), 0u);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = 0; k < disks.size(); ++k) {
    std::size_t i = hash(disks[k].mount) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

}  // namespace pelmora
