#pragma once

#include <exception>
#include <string>
#include <vector>

namespace pelmora {

// The one error type of the agent: a message and, beneath it, the chain of its
// causes (outermost first). Thrown by operations that fail and caught at the
// entry point, which prints the report, or where a failure is an expected
// outcome (a push that did not go through).
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});

  // A new error whose first cause is `inner`, followed by inner's own causes.
  static Error wrap(std::string message, const Error& inner);

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// An operating-system error as the agent reports it: the description of
// `errno_value` followed by " (os error N)".
std::string os_error_text(int errno_value);
Error os_error(int errno_value);

// The report written to standard error for a failing command: "Error: ",
// the message and, when there are causes, an empty line, "Caused by:" and the
// causes (numbered from 0 when there are several). Ends with a newline.
std::string format_error_report(const Error& error);

}  // namespace pelmora
