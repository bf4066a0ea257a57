#include "kernel_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pelmora {

KernelFile::KernelFile(std::string path) : path_(std::move(path)), buffer_(4096) {}

KernelFile::~KernelFile() { close_file(); }

KernelFile::KernelFile(KernelFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  if (this != &other) {
    close_file();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void KernelFile::close_file() {
  if (fd_ >= 0) ::close(fd_);  // not retried: the descriptor is gone even after EINTR
  fd_ = -1;
}

std::optional<std::string_view> KernelFile::read() { return read_from_start(false); }

std::optional<std::string_view> KernelFile::read_first_line() { return read_from_start(true); }

std::optional<std::string_view> KernelFile::read_from_start(bool first_line_only) {
  // A descriptor kept from an earlier reading may have gone bad; one opened
  // just now that cannot be read is not opened a second time.
  for (bool fresh = false; !fresh;) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return std::nullopt;
      fresh = true;
    }
    std::size_t length = 0;
    if (fill(first_line_only, length)) return std::string_view(buffer_.data(), length);
    close_file();
  }
  return std::nullopt;
}

bool KernelFile::fill(bool first_line_only, std::size_t& length) {
  length = 0;
  for (;;) {
    if (length == buffer_.size()) buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 4096));
    const std::size_t room = buffer_.size() - length;
    const ssize_t n = ::pread(fd_, buffer_.data() + length, room, static_cast<off_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    const char* chunk = buffer_.data() + length;
    length += static_cast<std::size_t>(n);
    // The kernel fills the whole buffer while the file has more to give, so a
    // short read is the end: no second call just to see 0.
    if (static_cast<std::size_t>(n) < room) return true;
    if (first_line_only && std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
  }
}

}  // namespace pelmora
