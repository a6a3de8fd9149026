// Errors as values.
//
// An `Error` carries a message that reads outermost context first
// ("failed to query logs: create logs appender: <cause>") and the set of named
// kinds (`ErrorCode`s) found anywhere along its chain of causes. Wrapping keeps
// every kind of the cause, so a caller several layers up can still ask
// `err.Is(storage::kErrStoreClosed)`.
//
// Operations return `Result<T>` (a value or an Error) or `Status` (nothing or an
// Error); no failure crosses a module boundary as an exception.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skerrywick::common {

// A named error kind. Define each one once, as an `inline constexpr` object;
// identity is the object's address, the text is its default message.
struct ErrorCode {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of the named kind whose message is the kind's own text.
  Error(const ErrorCode& code) : message_(code.text), kinds_{&code} {}  // NOLINT: implicit on purpose
  // An error of the named kind with a more specific message.
  Error(const ErrorCode& code, std::string message) : message_(std::move(message)), kinds_{&code} {}

  // "<context>: <message>", keeping every kind of this error.
  [[nodiscard]] Error Wrap(std::string_view context) const&;
  [[nodiscard]] Error Wrap(std::string_view context) &&;
  // A message built around this one (for formats where the cause is not last),
  // still keeping every kind.
  [[nodiscard]] Error WithMessage(std::string message) const;
  // Adds a kind to the chain.
  [[nodiscard]] Error Also(const ErrorCode& code) const;

  [[nodiscard]] bool Is(const ErrorCode& code) const;
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
  std::vector<const ErrorCode*> kinds_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const ErrorCode& code) { return std::unexpected<Error>(Error(code)); }
inline Status Ok() { return {}; }

}  // namespace skerrywick::common
