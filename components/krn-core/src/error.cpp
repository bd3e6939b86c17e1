/*
 * Implements Error's cause chain and its text forms: the one-line join, the system text for an
 * errno through GNU strerror_r, and the multi-line report for standard error.
 */
#include "krn/core/error.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace krn {

// Copies this chain after the new message, leaving this error unchanged.
Error Error::wrap(std::string message) const& {
  Error outer(std::move(message));
  outer.chain_.insert(outer.chain_.end(), chain_.begin(), chain_.end());
  return outer;
}

// Puts the message at the front of this chain in place, so no causes are copied.
Error Error::wrap(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out = chain_.front();
  for (const auto& cause : causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be our buffer.
  std::string_view text = strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return fmt::format("{} (os error {})", text, code);
}

namespace {

// Writes text with every line after the first indented.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // With "a\nb" and an indent of four spaces, the output is "a\n    b".
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    out.append(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    out.append(indent);
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  auto causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    // One cause is indented four spaces with no number. Several causes get a right-aligned index,
    // as in "    0: ", and their later lines are indented seven spaces to sit under the text.
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace krn
