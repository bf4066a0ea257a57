#include "file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using namespace std::string_literals;
using test::TempDir;
using test::write_file;

// The error text read_whole_file gives, or "=" followed by the content.
std::string read_outcome(const std::filesystem::path& path, std::size_t max_bytes = MAX_TEXT_FILE_BYTES) {
  try {
    return "=" + read_whole_file(path, max_bytes);
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(ReadWholeFile, RegularFilesOnlyAndNeverMoreThanTheBound) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "text", "a\nb\0c\xff"s);
  write_file(dir / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("text", dir / "link");
  struct Case {
    std::filesystem::path path;
    std::size_t max_bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {dir / "empty", MAX_TEXT_FILE_BYTES, "="},
      {dir / "text", MAX_TEXT_FILE_BYTES, "=a\nb\0c\xff"s},
      {dir / "link", MAX_TEXT_FILE_BYTES, "=a\nb\0c\xff"s},
      {dir / "ten", 10, "=0123456789"},
      {dir / "ten", 9, "larger than 9 bytes"},
      {dir / "missing", MAX_TEXT_FILE_BYTES, "No such file or directory (os error 2)"},
      {dir / "ten/below", MAX_TEXT_FILE_BYTES, "Not a directory (os error 20)"},
      {dir.path(), MAX_TEXT_FILE_BYTES, "Is a directory (os error 21)"},
      // Neither blocks: a FIFO without a writer, a device without an end.
      {dir / "fifo", MAX_TEXT_FILE_BYTES, "not a regular file"},
      {"/dev/zero", MAX_TEXT_FILE_BYTES, "not a regular file"},
      {"/dev/null", MAX_TEXT_FILE_BYTES, "not a regular file"},
      // /proc files claim a size of 0; what they hold still counts.
      {"/proc/self/maps", 16, "larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(c.path, c.max_bytes), c.outcome) << c.path;
  }
  const std::string status = read_outcome("/proc/self/status");
  EXPECT_TRUE(status.starts_with("=Name:")) << status;
  EXPECT_EQ(read_optional_file(dir / "ten"), "0123456789");
  EXPECT_EQ(read_optional_file(dir / "fifo"), std::nullopt);
  EXPECT_EQ(read_optional_file(dir / "missing"), std::nullopt);
}

TEST(ReadWholeFile, UnreadableFileGivesTheSystemsError) {
  TempDir dir;
  write_file(dir / "secret", "x");
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0200), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(read_outcome(dir / "secret"), "Permission denied (os error 13)");
    return;
  }
  // Root reads regardless of the mode: read as another user, in a child.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string outcome = test::in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("(cannot become user 65534)");
    return read_outcome(dir / "secret");
  });
  EXPECT_EQ(outcome, "Permission denied (os error 13)");
}

TEST(WriteAll, EveryByteArrivesOrTheErrorIsTheSystems) {
  ::signal(SIGPIPE, SIG_IGN);
  // More than a pipe holds, so the write is taken in several pieces.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], bytes), 0);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(received, bytes);

  // Nobody reading: EPIPE, not a signal.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(write_all(fds[1], "x"), EPIPE);
  ::close(fds[1]);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int result = write_all(full, "x");
  ::close(full);
  EXPECT_EQ(write_error(result).message(), "No space left on device (os error 28)");
  EXPECT_EQ(write_error(-1).message(), "failed to write whole buffer");
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write touches nothing";
}

// Runs the built agent with standard output on /dev/full; returns the exit
// status and what it wrote to standard error.
std::pair<int, std::string> run_into_full_output(const std::vector<std::string>& args) {
  const test::RunResult result = test::run_agent_with(args, {.out = test::Output::file("/dev/full")});
  return {result.exit_code, result.err};
}

TEST(CommandOutput, AnUnwritableStandardOutputFailsTheCommand) {
  test::LoopbackServer server({test::Reply{
      .status = 201,
      .headers = {{"content-type", "application/json"}},
      .body = R"({"agent_id":"ag-1","agent_token":"t","modules":{}})",
  }});
  TempDir dir;
  const auto state = (dir / "agent.toml").string();
  const std::string full = "Error: No space left on device (os error 28)\n";
  // The success line cannot be shown; the state is written all the same.
  EXPECT_EQ(
      run_into_full_output({"--state", state, "enroll", "--token", "plmr_x", "--server", server.origin()}),
      std::make_pair(1, full));
  EXPECT_TRUE(std::filesystem::exists(state));
  EXPECT_EQ(run_into_full_output({"--state", state, "status"}), std::make_pair(1, full));
  EXPECT_EQ(run_into_full_output({"--state", (dir / "missing").string(), "status"}), std::make_pair(1, full));
}

}  // namespace
}  // namespace pelmora
