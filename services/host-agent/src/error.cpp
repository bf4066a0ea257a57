/*
 * Builds Error values and renders them as the report for standard error. An error holds a message
 * and a flat list of cause texts; wrap nests one error under another by flattening it into that
 * list, and format_error_report prints the message, then the causes with continuation lines
 * indented.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace pelmora {

Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

Error Error::wrap(std::string message, const Error& inner) {
  std::vector<std::string> causes;
  causes.reserve(inner.causes().size() + 1);
  // The inner message goes first, then its own causes: wrap("a", Error("b", {"c"})) yields "a"
  // with causes b, c.
  causes.push_back(inner.message());
  causes.insert(causes.end(), inner.causes().begin(), inner.causes().end());
  return Error(std::move(message), std::move(causes));
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

Error os_error(int errno_value) { return Error(os_error_text(errno_value)); }

namespace {

// Appends `text`, putting `indent` in front of every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    // On the last line newline is npos, which as a length takes the rest of the text.
    out.append(text.substr(start, newline == std::string_view::npos ? newline : newline - start));
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = newline + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // The index is right-aligned in five columns, as "    0: ", so the seven-space indent puts
        // continuation lines under the cause text.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace pelmora
