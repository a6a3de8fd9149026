/*
 * Writes, removes and reads the file through which the backend publishes its API port, and lists
 * the folders and URLs that clients try. WritePortFile publishes through an exclusively created
 * temporary file and a rename. ReadPortFile accepts only a regular file holding 1 to 65535, and
 * Candidates turns only folders whose file reads into URLs. OsError gives OS failures one message
 * shape and marks a missing file with kErrNotExist.
 */
#include "discovery/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/strings.h"
#include "common/uuid.h"
#include "common/path.h"
#include "common/posix.h"

namespace skerrywick::discovery {

using common::DirOf;
using common::JoinPath;
using common::WriteAll;
namespace {

// "<op> <path>: <reason>", of kind kErrNotExist when the path is missing.
common::Error OsError(std::string_view op, const std::string& path, int errnum) {
  std::string message = common::Cat(op, " ", path, ": ", common::ErrnoText(errnum));
  if (errnum == ENOENT) return common::Error(kErrNotExist, std::move(message));
  return common::Error(std::move(message));
}

}  // namespace

common::Status WritePortFile(const std::string& dir, int64_t port) {
  if (port <= 0) return common::Fail(common::Cat("invalid port ", port));

  std::string tmp;
  int fd = -1;
  // Up to 10000 random names are tried. O_EXCL makes open fail with EEXIST instead of reusing an
  // existing file, and any other error ends the loop at once, with errno still set by that open.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    common::RandomBytes(&random, sizeof random);
    tmp = JoinPath({dir, common::Cat(kPortFileName, ".", random, ".tmp")});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return common::Fail(OsError("open", tmp, errno).Wrap("create temp port file"));

  if (auto written = WriteAll(fd, common::Cat(port, "\n")); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::Fail(written.error().Wrap(common::Cat("write ", tmp)).Wrap("write port file"));
  }
  if (::close(fd) != 0) {
    // errno is saved before unlink, which may overwrite it, so the reported cause stays the close
    // failure.
    int errnum = errno;
    ::unlink(tmp.c_str());
    return common::Fail(OsError("close", tmp, errnum).Wrap("close port file"));
  }
  const std::string target = JoinPath({dir, kPortFileName});
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int errnum = errno;
    ::unlink(tmp.c_str());
    return common::Fail(OsError(common::Cat("rename ", tmp, " to"), target, errnum).Wrap("rename port file"));
  }
  return common::Ok();
}

common::Status RemovePortFile(const std::string& dir) {
  const std::string path = JoinPath({dir, kPortFileName});
  // ENOENT counts as success, so removing twice, or removing when no file was written, returns Ok.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::Fail(OsError("remove", path, errno));
  return common::Ok();
}

common::Result<int> ReadPortFile(const std::string& dir) {
  const std::string path = JoinPath({dir, kPortFileName});
  // Non-blocking open: a FIFO planted under the name must not stall the
  // reader until some writer shows up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Fail(OsError("open", path, errno));
  // The file type is taken from the open descriptor rather than the path, so the file checked is
  // the one that is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int errnum = errno;
    ::close(fd);
    return common::Fail(OsError("stat", path, errnum));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Fail(common::Error(kErrNotRegular, common::Cat("read ", path, ": not a regular file")));
  }
  auto content = common::ReadAll(fd);
  ::close(fd);
  if (!content) return common::Fail(content.error().Wrap(common::Cat("read ", path)));

  std::string_view text = common::TrimUnicodeSpace(*content);
  common::ParsedInt port = common::ParseInt64(text);
  // The line feed written by WritePortFile is trimmed first, so "8080\n" reads as 8080, while "0"
  // and "70000" fall outside 1..65535 and fail.
  if (port.kind != common::ParsedInt::kOk || port.value < 1 || port.value > 65535) {
    return common::Fail(common::Cat("port file ", common::Quote(path), " holds an invalid port ", common::Quote(text)));
  }
  return static_cast<int>(port.value);
}

std::vector<std::string> CandidateDirs(const LookupFunc& lookup, const std::string& home) {
  // A variable that is unset or set to an empty value counts as absent, so an empty DATA_DIR adds
  // no folder.
  auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
    if (!lookup) return std::nullopt;
    auto v = lookup(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  std::vector<std::string> dirs;
  // SKERRYWICK_DB_PATH contributes its folder through DirOf, while DATA_DIR is used as given.
  if (auto db = nonEmpty("SKERRYWICK_DB_PATH")) dirs.push_back(DirOf(*db));
  if (auto data = nonEmpty("DATA_DIR")) dirs.push_back(*data);
  if (!home.empty()) {
    dirs.push_back(JoinPath({home, "Library", "Application Support", "Skerrywick"}));
    dirs.push_back(JoinPath({home, "Library", "Containers", "com.tavorn.Skerrywick", "Data", "Library",
                             "Application Support", "Skerrywick"}));
  }
  return dirs;
}

std::vector<Candidate> Candidates(const std::vector<std::string>& dirs) {
  std::vector<Candidate> out;
  for (const auto& dir : dirs) {
    auto port = ReadPortFile(dir);
    // Any read error, whether a missing file, a non-regular file or bad content, drops the folder
    // without a report.
    if (!port) continue;
    out.push_back(Candidate{dir, common::Cat("http://127.0.0.1:", *port)});
  }
  return out;
}

}  // namespace skerrywick::discovery
