#pragma once

// The reader of the kernel's files that the sampler keeps open between
// readings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// A kernel file kept open and re-read with pread from offset 0 into a buffer
// that is reused, so a reading costs a few system calls and no allocation
// once the buffer has grown to the file's size. A failed read closes the file
// and opens it once more before giving up; the next read tries again.
class KernelFile {
 public:
  explicit KernelFile(std::string path);
  ~KernelFile();
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;

  // The whole content, or nullopt when the file cannot be opened or read.
  // The view stays valid until the next read.
  std::optional<std::string_view> read();
  // At least the first line (up to and including its newline), or the whole
  // content when it has none; for files whose later lines are of no use.
  std::optional<std::string_view> read_first_line();

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string_view> read_from_start(bool first_line_only);
  bool fill(bool first_line_only, std::size_t& length);
  void close_file();

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

}  // namespace pelmora
