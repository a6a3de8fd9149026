/*
 * Implements shell-style path patterns and the file tailer runner. Patterns are cut into chunks at
 * unbracketed stars by scanChunk, each chunk is matched by matchChunk, and matchPattern lets a
 * star slide a chunk along one path segment; Glob lists folders to expand the last segment,
 * recursing for wildcard folders, and expandGlobs merges, dedupes and sorts the results. Each pass
 * of FileTailer expands the patterns, stats the hits, reconciles them by device and inode with the
 * files_ map of open descriptors, reads the new bytes of each file and reports one outcome to the
 * sink. polled_ tells whether a first pass has ended.
 */
#include "pull/tailer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/path.h"
#include "common/posix.h"
#include "common/strings.h"
#include "pull/lines.h"
#include "storage/config_schema.h"

namespace skerrywick::pull {

using common::Cat;
using common::Fail;
using common::Quote;

namespace {

constexpr const char* kBadPattern = "syntax error in pattern";
constexpr std::size_t kReadBuffer = 64 * 1024;

// ---- shell patterns ----

struct Esc {
  int32_t rune = 0;
  std::string_view rest;
};

// One character of a class: a rune, possibly quoted by a backslash.
common::Result<Esc> getEsc(std::string_view chunk) {
  // A member may not start with an unquoted "-" or "]", and the class may not end inside a member;
  // each is a syntax error.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(kBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(kBadPattern);
  }
  // A negative rune means the bytes are not valid UTF-8, which is also a syntax error.
  auto [r, n] = common::DecodeRune(chunk, 0);
  if (r < 0) return Fail(kBadPattern);
  chunk.remove_prefix(static_cast<std::size_t>(n));
  // A class always needs at least its closing bracket after a member, so nothing left means it is
  // unterminated.
  if (chunk.empty()) return Fail(kBadPattern);
  return Esc{r, chunk};
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
};

// Matches one chunk (a pattern part without "*") at the start of `s`. The
// whole chunk is checked for syntax even after the match has failed.
common::Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  // failed is sticky: once the name runs out or a character differs, the loop goes on only to
  // check the chunk's syntax and no longer reads s.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          // The name is decoded only while not failed, since s may be empty then; r stays 0 for
          // the range checks.
          auto [rr, n] = common::DecodeRune(s, 0);
          r = rr;
          s.remove_prefix(static_cast<std::size_t>(n));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" right after "[" or "[^" does not close the class, and getEsc rejects it, so an
          // empty class is a syntax error.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) return Fail(lo.error());
          chunk = lo->rest;
          int32_t hi = lo->rune;
          // getEsc returns a non-empty rest, so chunk[0] can be read; "a-z" is a range, a lone "a"
          // the range from a to a.
          if (chunk[0] == '-') {
            auto h = getEsc(chunk.substr(1));
            if (!h) return Fail(h.error());
            hi = h->rune;
            chunk = h->rest;
          }
          if (lo->rune <= r && r <= hi) match = true;
          ++nrange;
        }
        // Example: with r = 'm', "[a-z]" sets match and succeeds; "[^a-z]" fails because match
        // equals negated.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // "?" takes one whole UTF-8 character, but never a slash.
          if (s[0] == '/') failed = true;
          auto [r, n] = common::DecodeRune(s, 0);
          s.remove_prefix(static_cast<std::size_t>(n));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // A backslash makes the next pattern byte literal; a trailing backslash is a syntax error.
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(kBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          // Literal bytes are compared one by one, so a multibyte character matches byte for byte.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{s, true};
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Strips leading stars, then takes the pattern up to the next star outside brackets, skipping the
// byte after a backslash. Example: "*.log*x" gives star true, chunk ".log" and rest "*x".
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The names in `dir` that match `pattern`, appended as paths.
common::Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // A missing path, a non-folder or a folder that cannot be opened yields no matches rather than
  // an error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting the names keeps the matches of each folder in byte order.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = matchPattern(pattern, n);
    if (!m) return Fail(m.error());
    if (*m) out.push_back(common::JoinPath({dir, n}));
  }
  return {};
}

common::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  // Without metacharacters the pattern is a plain path, kept when lstat finds it, even as a
  // dangling symlink.
  if (!HasMeta(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  // The folder part without its trailing "/" ("/" stays, none is ".").
  std::size_t slash = pattern.rfind('/');
  std::string_view p(pattern);
  // Examples: "a/b*" gives folder "a" and file "b*"; "/x*" gives folder "/"; "x*" gives folder
  // ".".
  std::string dir(slash == std::string::npos ? std::string_view(".") : p.substr(0, slash == 0 ? 1 : slash));
  std::string file(slash == std::string::npos ? p : p.substr(slash + 1));
  if (!HasMeta(dir)) {
    if (auto st = GlobDir(dir, file, out); !st) return Fail(st.error());
    return out;
  }
  // A folder part equal to the whole pattern would glob itself again without end, so it is
  // refused.
  if (dir == pattern) return Fail(kBadPattern);
  auto dirs = Glob(dir);
  if (!dirs) return dirs;
  for (const auto& d : *dirs) {
    if (auto st = GlobDir(d, file, out); !st) return Fail(st.error());
  }
  return out;
}

// Reads a file's status; "stat <path>: <reason>" on failure.
common::Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Cat("stat ", path, ": ", common::ErrnoText(errno)));
  return st;
}

constexpr const char* kNotRegular = "not a regular file";

std::string NotRegular(const std::string& path) { return Cat("open ", path, ": ", kNotRegular); }

// Opens a regular file for reading without ever blocking (on a FIFO put in
// its place); fails with the reason alone.
common::Result<int> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(common::ErrnoText(errno));
  struct stat st {};
  // The type is checked on the opened descriptor rather than the path, so a file swapped between
  // stat and open is still caught.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(kNotRegular);
  }
  return fd;
}

}  // namespace

// Walks the pattern chunk by chunk: a chunk that matches at the start of the name consumes it;
// when that fails after a star, the chunk is retried at each later start within the current path
// segment.
common::Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A trailing star takes the rest of the name, provided it holds no slash.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = matchChunk(c.chunk, name);
    if (!m) return Fail(m.error());
    // A match of the last chunk counts only when it uses up the name; otherwise the star loop
    // below looks further along.
    if (m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // Example: "*.log" against "a.log": the direct try fails at "a", then i=0 tries ".log" and
      // succeeds with nothing left.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto mm = matchChunk(c.chunk, name.substr(i + 1));
        if (!mm) return Fail(mm.error());
        if (mm->ok) {
          // For the last chunk a match leaving text over keeps searching, so "*.log" against
          // "a.log.log" reaches the final ".log".
          if (pattern.empty() && !mm->rest.empty()) continue;
          name = mm->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      if (auto mm = matchChunk(rest.chunk, ""); !mm) return Fail(mm.error());
    }
    return false;
  }
  // Once every chunk is used, the name matches only if nothing of it is left.
  return name.empty();
}

common::Result<std::vector<std::string>> expandGlobs(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    auto bad = [&](const common::Error& e) { return Fail(Cat("bad path pattern ", Quote(pattern), ": ", e.message())); };
    // A NUL byte would cut the path short at c_str(), so it is refused as a syntax error.
    if (pattern.find('\0') != std::string::npos) return bad(common::Error(kBadPattern));
    // Matching an empty name checks the whole pattern's syntax before any folder is read, since
    // matchPattern validates every chunk even after a failed match.
    if (auto valid = matchPattern(pattern, ""); !valid) return bad(valid.error());
    auto matches = Glob(pattern);
    if (!matches) return bad(matches.error());
    for (auto& m : *matches) {
      // seen drops paths that several patterns match; the final sort orders the merged list by
      // bytes.
      if (seen.insert(m).second) out.push_back(std::move(m));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the runner ----

FileTailer::FileTailer(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
  const auto& config = sink_->source().Config;
  globs_ = storage::configTextList(config, "paths");
  severity_ = storage::configText(config, "severity", "info");
  // Any startAt other than "end" makes every new file start at offset 0.
  from_end_ = storage::configText(config, "startAt", "end") == "end";
  interval_ = storage::configDuration(config, "pollEvery", std::chrono::seconds(2));
}

common::Result<std::unique_ptr<FileTailer>> FileTailer::New(std::shared_ptr<Sink> sink) {
  std::unique_ptr<FileTailer> t(new FileTailer(std::move(sink)));
  if (t->globs_.empty()) return Fail(Cat("file source ", Quote(t->sink_->source().Name), " has no paths"));
  return t;
}

// files_ owns every tracked descriptor, and each is closed here.
FileTailer::~FileTailer() {
  for (auto& [path, f] : files_) ::close(f.fd);
}

void FileTailer::Run(const common::Context& ctx) {
  // The first pass runs at once; each later pass follows a completed wait.
  do {
    pollOnce(ctx);
  } while (sleepOrDone(ctx, interval_));
}

void FileTailer::pollOnce(const common::Context& ctx) {
  // Done sets polled_ on every exit from the pass, early returns included, so "end" positioning
  // applies only to files seen during the first pass.
  struct Done {
    bool& polled;
    ~Done() { polled = true; }
  } done{polled_};

  auto paths = expandGlobs(globs_);
  if (!paths) {
    // A pattern error fails the pass before any file is touched, so tracked files stay open at
    // their offsets.
    sink_->fail(paths.error());
    return;
  }
  std::optional<common::Error> first_error;
  // Only the first error is reported, but the pass goes on so the other files are still read.
  auto remember = [&](common::Error e) {
    if (!first_error) first_error = std::move(e);
  };

  // Where each file is now, by path.
  std::vector<std::pair<std::string, struct stat>> current;
  for (const auto& path : *paths) {
    // A cancelled pass returns before files_ is changed.
    if (ctx.cancelled()) return;
    auto st = Stat(path);
    if (!st) {
      remember(st.error());
      continue;
    }
    if (S_ISDIR(st->st_mode)) continue;
    if (!S_ISREG(st->st_mode)) {
      remember(common::Error(NotRegular(path)));
      continue;
    }
    current.emplace_back(path, *st);
  }

  // Follow each known file by its identity: first at its own path, then at
  // whatever path it was renamed to.
  std::map<std::string, Tracked> next;
  auto same = [](const Tracked& f, const struct stat& st) { return f.dev == st.st_dev && f.ino == st.st_ino; };
  // A path whose file still has the same device and inode keeps its entry.
  for (const auto& [path, st] : current) {
    auto it = files_.find(path);
    if (it != files_.end() && same(it->second, st)) {
      next.emplace(path, it->second);
      files_.erase(it);
    }
  }
  // An unknown path is looked up among the remaining entries by identity, which catches a rename
  // inside the patterns; only then is a new descriptor opened.
  for (const auto& [path, st] : current) {
    if (next.contains(path)) continue;
    auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& entry) { return same(entry.second, st); });
    if (it != files_.end()) {
      next.emplace(path, it->second);
      files_.erase(it);
      continue;
    }
    auto fd = OpenRegular(path);
    if (!fd) {
      remember(fd.error().Wrap(Cat("open ", path)));
      continue;
    }
    Tracked f{.fd = *fd, .dev = st.st_dev, .ino = st.st_ino};
    // Only in the first pass of an "end" source does a new file start at its current size, taken
    // from the open descriptor when fstat succeeds and from the earlier stat otherwise.
    if (from_end_ && !polled_) {
      struct stat now {};
      f.offset = ::fstat(*fd, &now) == 0 ? now.st_size : st.st_size;
      // read_to equal to offset marks the file as read to its end, so readNew skips it until it
      // grows.
      f.read_to = f.offset;
    }
    next.emplace(path, f);
  }
  // Files that left the patterns (rotated away, deleted, replaced) are read
  // to their end once more under the name they had.
  for (auto& [path, f] : files_) {
    // Entries still in files_ matched neither by path nor by identity; they are drained under
    // their old path and closed, and a cancelled pass closes them unread.
    if (!ctx.cancelled()) {
      if (auto st = readNew(ctx, path, f); !st) remember(st.error());
    }
    ::close(f.fd);
  }
  files_ = std::move(next);

  // No match is reported only after old files were drained, so the last lines of a deleted file
  // are still stored.
  if (paths->empty()) {
    sink_->fail(Cat("no files match ", common::Join(globs_, ", ")));
    return;
  }
  for (auto& [path, f] : files_) {
    if (ctx.cancelled()) return;
    if (auto st = readNew(ctx, path, f); !st) remember(st.error());
  }
  // Cancellation writes no status at all.
  if (ctx.cancelled()) return;  // stopping is no failure of the source
  if (first_error) {
    sink_->fail(*first_error);
  } else {
    sink_->ok();
  }
}

common::Status FileTailer::readNew(const common::Context& ctx, const std::string& path, Tracked& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(Cat("stat ", path, ": ", common::ErrnoText(errno)));
  const int64_t size = st.st_size;
  // Example: offset 500 and a file now 120 bytes long: reading restarts at 0 and read_to is
  // cleared.
  if (size < f.offset) {  // truncated, or rewritten shorter
    f.offset = 0;
    f.read_to = -1;
  }
  // size equal to read_to means a partial last line with nothing appended since the last read
  // reached the end there.
  if (size == f.offset || size == f.read_to) return {};  // nothing new
  if (::lseek(f.fd, f.offset, SEEK_SET) < 0) return Fail(Cat("seek ", path, ": ", common::ErrnoText(errno)));

  // read_to is cleared while reading, so an error exit leaves the file to be read again next pass.
  f.read_to = -1;
  // pos counts bytes read, offset only bytes of complete lines; they differ by a partial last
  // line.
  int64_t pos = f.offset;
  LineAssembler lines;
  std::optional<common::Error> failure;
  bool stopped = false;
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Cat("read ", path, ": ", common::ErrnoText(errno)));
    // At end of file read_to remembers where it was; a partial line left in the assembler is
    // dropped and read again from offset once the file grows.
    if (n == 0) {
      f.read_to = pos;
      return {};
    }
    pos += n;
    lines.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), [&](const LineAssembler::Line& line) {
      // offset advances for blank lines too, so they are not read again.
      f.offset += static_cast<int64_t>(line.consumed);
      std::string_view text = TrimLineEnd(line.text);
      if (!text.empty()) {
        // A store refusal stops reading this file and fails the pass with the wrapped error.
        if (auto st = sink_->logLine(entry(path, text)); !st) {
          failure = st.error().Wrap(Cat("store line from ", path));
          return false;
        }
      }
      // Cancellation is checked after each line, so a stop leaves offset just past the last line
      // handled.
      if (ctx.cancelled()) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (failure) return Fail(*failure);
    if (stopped) return {};
  }
}

storage::LogEntry FileTailer::entry(const std::string& path, std::string_view line) const {
  // Invalid UTF-8 is repaired before decoding, so the body is built from valid text.
  std::string valid = common::IsValidUTF8(line) ? std::string(line) : common::ToValidUTF8(line);
  StructuredLine decoded = decodeStructuredLine(valid, severity_);
  // The resource name is the part after the last slash, or the whole path when there is none.
  std::size_t slash = path.rfind('/');
  return storage::LogEntry{
      .Timestamp = common::Now(),
      .Severity = std::move(decoded.severity),
      .Body = std::move(decoded.body),
      .Attributes = common::StringMap{{"log.file.path", path}},
      .ResourceName = slash == std::string::npos ? path : path.substr(slash + 1),
  };
}

// Does what a pass does without reading: expands the patterns, stats and tries to open each match,
// and reports counts.
ProbeResult probeFiles(const storage::PullSource& source) {
  std::vector<std::string> globs = storage::configTextList(source.Config, "paths");
  auto paths = expandGlobs(globs);
  if (!paths) return ProbeResult{.ok = false, .summary = paths.error().message()};
  if (paths->empty()) {
    return ProbeResult{.ok = false, .summary = Cat("no files match ", common::Join(globs, ", "))};
  }
  std::vector<std::string> detail;
  std::vector<std::string> unreadable;
  for (const auto& path : *paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      unreadable.push_back(Cat(path, ": ", common::ErrnoText(errno)));
      continue;
    }
    // Detail lists at most kMaxProbeDetail paths with their sizes, directories and files that then
    // fail to open included.
    if (detail.size() < kMaxProbeDetail) detail.push_back(Cat(path, " (", static_cast<int64_t>(st.st_size), " bytes)"));
    if (S_ISDIR(st.st_mode)) continue;
    auto fd = OpenRegular(path);
    if (!fd) {
      unreadable.push_back(fd.error().Wrap(path).message());
      continue;
    }
    ::close(*fd);
  }
  if (paths->size() > kMaxProbeDetail) detail.push_back(probeMore(paths->size() - kMaxProbeDetail));
  ProbeResult r;
  r.summary = Cat(paths->size(), " file(s) match");
  // The probe is ok when at least one match can be read: 3 matches with 3 unreadable fail, 3 with
  // 2 unreadable succeed with a warning.
  r.ok = unreadable.size() < paths->size();
  r.detail = std::move(detail);
  if (!unreadable.empty()) {
    r.warnings.push_back(Cat(unreadable.size(), " file(s) cannot be read: ", common::Join(unreadable, "; ")));
  }
  return r;
}

}  // namespace skerrywick::pull
