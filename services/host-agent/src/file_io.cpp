#include "file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelmora {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error write_error(int write_all_result) {
  return write_all_result < 0 ? Error("failed to write whole buffer") : os_error(write_all_result);
}

void write_stdout(std::string_view text) {
  if (const int result = write_all(STDOUT_FILENO, text); result != 0) throw write_error(result);
}

namespace {

// Closes on every way out of read_whole_file.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

Error too_large(std::size_t max_bytes) { return Error(fmt::format("larger than {} bytes", max_bytes)); }

// Appends what `fd` yields until its end to `text`, which may hold at most
// `max_bytes` bytes in all.
void append_until_end(int fd, std::size_t max_bytes, std::string& text) {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) return;
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) throw too_large(max_bytes);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// O_NONBLOCK only matters for the open itself (a FIFO without a writer
// would wait) and for special files, which are refused before any read.
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// The whole content of the regular file open at `fd`, which it closes.
std::string read_open_file(int fd, std::size_t max_bytes) {
  const Descriptor guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");

  // Files in /proc and /sys report a size of 0 or 4096 whatever they hold,
  // so the size only sizes the buffer; reading to the end decides.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large(max_bytes);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  append_until_end(fd, max_bytes, text);
  return text;
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = open_for_reading(path);
  if (fd < 0) throw os_error(errno);
  return read_open_file(fd, max_bytes);
}

std::string read_stream(int fd, std::size_t max_bytes) {
  std::string text;
  append_until_end(fd, max_bytes, text);
  return text;
}

std::optional<std::string> read_optional_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // A file that does not exist is the usual case here (most cgroup files
  // looked for at start), so it is answered without an exception: the first
  // one a process throws has the unwinder read its tables, about 0.25 MiB of
  // pages that stay resident for good.
  const int fd = open_for_reading(path);
  if (fd < 0) return std::nullopt;
  try {
    return read_open_file(fd, max_bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace pelmora
