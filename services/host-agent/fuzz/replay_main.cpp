// The entry point of a harness outside libFuzzer: runs it once over every
// input named on the command line (files, or directories of files taken in
// name order), as libFuzzer does when it is given files. The ordinary build
// links each harness with it, so ctest replays the seed corpora with the
// build's own compiler and sanitizers, and a corpus input that fails its
// oracle fails the suite without clang.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present when a sanitizer is linked in: it ends the process with _exit, past
// any signal handler.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name for it
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, named when it fails: a harness aborts on a broken
// oracle, and a sanitizer ends the process on a fault.
const char* current_input = nullptr;

void name_current_input() {
  if (current_input == nullptr) return;
  constexpr char prefix[] = "replay: failed on ";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  written = ::write(STDERR_FILENO, current_input, std::strlen(current_input));
  written = ::write(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int signal) {
  name_current_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The regular files `path` names: itself, or the files in it.
bool collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    inputs.push_back(path);
    return true;
  }
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  if (ec) return false;
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 2;
    }
  }
  // A corpus that went missing must not pass as replayed.
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, on_fatal_signal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(name_current_input);
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
      return 2;
    }
    current_input = input.c_str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  current_input = nullptr;
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
