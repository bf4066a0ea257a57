#pragma once

// The list of mount points a reading measures, taken from /proc/mounts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sampler.hpp"

namespace pelmora {

// The reported mount points of /proc/mounts in file order, the first line of
// each winning. Mount points are looked up in an open-addressing set of
// indices into the entries made so far, so a reading stays linear in the
// number of mounts (container hosts carry thousands); the set and the decoded
// text are kept between readings, so a reading allocates only for the
// entries it keeps.
class MountCollector {
 public:
  // Replaces `disks` with one entry per mount point, holding only its text,
  // and puts the bytes to give statvfs for entry i in paths[i]; `paths` keeps
  // its strings (and their capacity) beyond the entries. Returns the number of
  // entries.
  std::size_t collect(std::string_view proc_mounts, std::vector<DiskUsage>& disks,
                      std::vector<std::string>& paths);

 private:
  bool insert(std::string_view text, const std::vector<DiskUsage>& disks);
  void rebuild(const std::vector<DiskUsage>& disks);

  std::string decoded_;
  std::string replaced_;
  std::vector<std::uint32_t> slots_;  // 0 for an empty slot, else index + 1 into the entries
};

}  // namespace pelmora
