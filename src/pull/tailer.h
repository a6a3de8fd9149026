// The file tailer: the runner of a "file" pull source.
//
// Every `pollEvery` it expands the source's path patterns and stores each
// complete line appended to a matching file since the last pass as one log
// record (body and severity from decodeStructuredLine, resource name the
// file's name, attribute "log.file.path"). A file present at the first pass
// of an "end" source is read from its end, every other file from its start.
//
// Files are followed by identity (device and inode), not by name, and stay
// open between passes: a file renamed within the patterns goes on where it
// was; a file renamed away or deleted is read to its end once more; a new
// file at a known path (rotation) is read from its start; a file that became
// shorter is read again from its start. A line without its line feed yet is
// stored once the line feed follows, and the file is not read again until it
// grows. Anything but regular files and directories (a FIFO, a socket, a
// device) is refused as unreadable; directories are passed over.
//
// Stopping the source is noticed between two lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "pull/controller.h"
#include "pull/sink.h"

namespace skerrywick::pull {

// Whether `name` matches the shell pattern: "*" any run of characters other
// than "/", "?" one such character, "[...]" a class (ranges, "^" negates),
// "\\" quotes the next character. A malformed pattern fails with "syntax
// error in pattern".
common::Result<bool> matchPattern(std::string_view pattern, std::string_view name);

// The existing paths that match any of the patterns, each once, sorted by
// bytes. A malformed pattern fails the whole expansion with
// `bad path pattern "<pattern>": syntax error in pattern`; folders that
// cannot be read are passed over.
common::Result<std::vector<std::string>> expandGlobs(const std::vector<std::string>& patterns);

class FileTailer : public Runner {
 public:
  // Fails with `file source "<name>" has no paths` without patterns.
  static common::Result<std::unique_ptr<FileTailer>> New(std::shared_ptr<Sink> sink);
  ~FileTailer() override;

  void Run(const common::Context& ctx) override;
  // One pass.
  void pollOnce(const common::Context& ctx);

 private:
  struct Tracked {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t offset = 0;     // handled up to here (after the last complete line)
    int64_t read_to = -1;   // where the last read reached the end of the file
  };
  explicit FileTailer(std::shared_ptr<Sink> sink);
  // Reads from the tracked file's offset to its end; `path` names the lines.
  common::Status readNew(const common::Context& ctx, const std::string& path, Tracked& f);
  storage::LogEntry entry(const std::string& path, std::string_view line) const;

  std::shared_ptr<Sink> sink_;
  std::vector<std::string> globs_;
  std::string severity_;
  bool from_end_ = true;
  common::Duration interval_;
  std::map<std::string, Tracked> files_;  // by path
  bool polled_ = false;
};

// Which files match and whether they can be read; never fails.
ProbeResult probeFiles(const storage::PullSource& source);

}  // namespace skerrywick::pull
