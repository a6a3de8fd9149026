#include "common/posix.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace skerrywick::common {

std::string ErrnoText(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace skerrywick::common
