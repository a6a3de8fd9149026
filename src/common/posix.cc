/*
 * Wraps read and write in loops that retry after EINTR and turn any other error into Fail with the
 * system's errno text.
 */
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
    // write may take fewer bytes than asked; the loop resends only the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // read returns 0 only at end of file.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace skerrywick::common
