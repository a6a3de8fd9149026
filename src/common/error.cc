/*
 * Builds new errors from existing ones while keeping their kinds; kinds are compared by the
 * ErrorCode object's address, not its text.
 */
#include "common/error.h"

#include <algorithm>

namespace skerrywick::common {

Error Error::Wrap(std::string_view context) const& {
  Error out = *this;
  out.message_ = std::string(context) + ": " + message_;
  return out;
}

Error Error::Wrap(std::string_view context) && {
  message_ = std::string(context) + ": " + message_;
  return std::move(*this);
}

Error Error::WithMessage(std::string message) const {
  Error out = *this;
  out.message_ = std::move(message);
  return out;
}

Error Error::Also(const ErrorCode& code) const {
  Error out = *this;
  // A kind already in the list is not added again, so the list never holds duplicates.
  if (!out.Is(code)) out.kinds_.push_back(&code);
  return out;
}

bool Error::Is(const ErrorCode& code) const {
  return std::find(kinds_.begin(), kinds_.end(), &code) != kinds_.end();
}

}  // namespace skerrywick::common
