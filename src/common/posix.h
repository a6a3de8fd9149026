// Thin helpers over POSIX calls.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::common {

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int errnum);

// Writes all of `data` to `fd`, again after interruptions; the error text is
// the system's.
Status WriteAll(int fd, std::string_view data);

// Reads `fd` to its end, again after interruptions; the error text is the
// system's. The descriptor stays open.
Result<std::string> ReadAll(int fd);

}  // namespace skerrywick::common
