#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"

namespace krn {

// A failure: a message and the chain of causes below it, outermost first.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // This error becomes the cause of a new one with the given message.
  [[nodiscard]] Error wrap(std::string message) const&;
  [[nodiscard]] Error wrap(std::string message) &&;

  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const { return std::span<const std::string>(chain_).subspan(1); }

  // The message and every cause joined with ": ".
  std::string one_line() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The system's text for an errno value, then " (os error N)".
std::string os_error_text(int code);
inline Error os_error(int code) { return Error(os_error_text(code)); }
inline Error os_error(const platform::OsError& error) { return os_error(error.code); }

// The report written to standard error when an error ends the program:
// "Error: " and the message, then the "Caused by:" block when there are causes.
std::string error_report(const Error& error);

}  // namespace krn
