/*
 * Turns a collector record into a `ProcessSpec`. The kind picks a template file, and `kindEnv`
 * maps configuration values to environment variables. A scrape collector with two or more targets
 * instead gets a file rendered from the template. `replaceScrapeTargets` writes each target
 * through `YamlQuote`, then `openPrivateDir` and `WriteFileAtomically` place the result under a
 * name built by `sanitizeID`. The functions share only the constant tables.
 */
#include "supervisor/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/path.h"
#include "common/posix.h"
#include "common/strings.h"
#include "common/uuid.h"
#include "storage/config_schema.h"

namespace skerrywick::supervisor {

using common::Cat;
using common::Fail;
using common::Quote;

namespace {

// The prefix has no closing brace and is compared after trimming spaces, so a line such as `    -
// ${env:SKERRYWICK_PROM_TARGET}` matches at any indentation.
constexpr std::string_view kTargetLine = "- ${env:SKERRYWICK_PROM_TARGET";

// One row maps a configuration key of one collector kind to the environment variable that carries
// it.
struct KindVar {
  std::string_view kind;
  std::string_view key;
  std::string_view var;
};

// The variables of each kind, in the order they are passed. The scrape
// targets are special: only the first one is passed.
constexpr KindVar kKindVars[] = {
    {"push", "grpcEndpoint", "SKERRYWICK_RECEIVER_GRPC_ENDPOINT"},
    {"push", "httpEndpoint", "SKERRYWICK_RECEIVER_HTTP_ENDPOINT"},
    {"docker", "socket", "SKERRYWICK_DOCKER_HOST"},
    {"docker", "statsInterval", "SKERRYWICK_DOCKER_STATS_INTERVAL"},
    {"docker", "logGlob", "SKERRYWICK_DOCKER_LOG_GLOB"},
    {"scrape", "targets", "SKERRYWICK_PROM_TARGET"},
    {"scrape", "scrapeInterval", "SKERRYWICK_PROM_SCRAPE_INTERVAL"},
    {"scrape", "metricsPath", "SKERRYWICK_PROM_METRICS_PATH"},
    {"scrape", "job", "SKERRYWICK_PROM_JOB"},
};

void AppendHexEscape(std::string& out, char prefix, uint32_t code, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Writes `text` to a new file in the folder `dir_fd` and renames it to
// `name`. The new name cannot exist before (O_EXCL) nor be a link
// (O_NOFOLLOW); a failure removes it again and leaves `name` as it was.
common::Status WriteFileAtomically(int dir_fd, const std::string& name, std::string_view text) {
  // Eight random bytes make a sixteen-hex-digit suffix, giving a name like
  // `.scrape-a.yaml.<hex>.tmp`. If that name already exists, O_EXCL makes the create fail rather
  // than reuse it.
  std::string random;
  unsigned char bytes[8];
  common::RandomBytes(bytes, sizeof bytes);
  common::AppendLowerHex(random, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const std::string temp = Cat(".", name, ".", random, ".tmp");

  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Cat("create ", temp, ": ", common::ErrnoText(errno)));
  common::Status st = common::WriteAll(fd, text);
  // The data is synced before the rename so that the renamed file has its contents on disk. The
  // descriptor is closed on every path, but a close error is only reported when nothing failed
  // before it.
  if (st && ::fsync(fd) != 0) st = Fail(Cat("sync: ", common::ErrnoText(errno)));
  if (::close(fd) != 0 && st) st = Fail(Cat("close: ", common::ErrnoText(errno)));
  if (st && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    st = Fail(Cat("rename: ", common::ErrnoText(errno)));
  }
  // Once the rename succeeded, `st` is good and nothing is unlinked. On any earlier failure, the
  // temporary name is removed.
  if (!st) (void)::unlinkat(dir_fd, temp.c_str(), 0);
  return st;
}

// The whole file at `path`.
Result<std::string> ReadTextFile(const std::string& path) {
  // The descriptor is closed whether or not the read succeeded. An error carries only the errno
  // text, and the caller adds the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(common::ErrnoText(errno));
  auto out = common::ReadAll(fd);
  ::close(fd);
  return out;
}

}  // namespace

std::string_view configTemplate(std::string_view kind) {
  if (kind == "push") return "local-otlp.yaml";
  if (kind == "scrape") return "prometheus-scrape.yaml";
  if (kind == "docker") return "docker-discover.yaml";
  return {};
}

// Walks `kKindVars` in order and keeps only the rows of `kind`, so an unknown kind gives an empty
// list. For "targets", only the first listed target is passed; several targets are handled by a
// rendered file instead.
std::vector<std::string> kindEnv(std::string_view kind, const nlohmann::json& config) {
  std::vector<std::string> env;
  for (const auto& v : kKindVars) {
    if (v.kind != kind) continue;
    std::string value;
    if (v.key == "targets") {
      auto targets = storage::configTextList(config, v.key);
      if (!targets.empty()) value = targets.front();
    } else {
      value = storage::configText(config, v.key, "");
    }
    // An empty value leaves the variable out rather than setting it to an empty text.
    if (!value.empty()) env.push_back(Cat(v.var, "=", value));
  }
  return env;
}

// ASCII bytes are judged one at a time. Any other byte starts a rune whose whole encoded length is
// skipped, so "é" (two bytes) yields a single "_". An empty id gives an empty name.
std::string sanitizeID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    char c = id[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    i += static_cast<size_t>(common::DecodeRune(id, i).size);
  }
  return out;
}

// Works rune by rune. The switch writes the five characters that have short escapes, and
// `continue` moves to the next rune so they are not also appended below.
std::string YamlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [rune, size] = common::DecodeRune(s, i);
    i += static_cast<size_t>(size);
    // An undecodable byte becomes U+FFFD, which is then appended as UTF-8 like any printable rune.
    if (rune < 0) rune = 0xFFFD;
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // C0 controls and DEL through the C1 range fit in two hex digits; a NUL byte becomes `\x00`.
    if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
      AppendHexEscape(out, 'x', static_cast<uint32_t>(rune), 2);
    } else if (rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFE || rune == 0xFFFF) {
      AppendHexEscape(out, 'u', static_cast<uint32_t>(rune), 4);
    } else {
      common::AppendRune(out, static_cast<uint32_t>(rune));
    }
  }
  out.push_back('"');
  return out;
}

// Splitting keeps empty lines, so a trailing newline yields a last empty line, and joining with
// "\n" restores it. Only the first matching line is replaced.
Result<std::string> replaceScrapeTargets(std::string_view template_text, const std::vector<std::string>& targets) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = template_text.find('\n', start);
    lines.push_back(template_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (common::TrimSpace(lines[i]).starts_with(kTargetLine)) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return Fail("template has no SKERRYWICK_PROM_TARGET line to render targets into");

  std::string_view line = lines[at];
  // The indent is the leading spaces of the matched line. For example, `    - ${env:...}` gives
  // four spaces, so each target becomes `    - "host:9100"`.
  std::string_view indent = line.substr(0, std::min(line.find_first_not_of(' '), line.size()));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (i != at) {
      out.append(lines[i]);
      continue;
    }
    // An empty target list writes nothing here, leaving an empty line in place of the matched one.
    for (size_t t = 0; t < targets.size(); ++t) {
      if (t > 0) out.push_back('\n');
      out += Cat(indent, "- ", YamlQuote(targets[t]));
    }
  }
  return out;
}

// The folder itself is made with mkdir 0700, so it is never briefly open wider. An existing folder
// is accepted at this step and judged by the checks after opening.
Result<int> openPrivateDir(const std::string& dir) {
  std::string parent = common::DirOf(dir);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Fail(Cat("mkdir ", parent, ": ", ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Cat("mkdir ", dir, ": ", common::ErrnoText(errno)));

  // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-folder. The checks below run
  // on the opened descriptor, so they judge the same folder that is returned, not one swapped in
  // by name afterwards.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before `lstat` can change it. `lstat` is what tells a link apart from a plain
    // non-folder.
    int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(Cat(dir, " is a symbolic link"));
    if (err == ENOTDIR) return Fail(Cat(dir, " is not a directory"));
    return Fail(Cat("open ", dir, ": ", common::ErrnoText(err)));
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = Cat("stat ", dir, ": ", common::ErrnoText(errno));
  } else if (st.st_uid != ::geteuid()) {
    refusal = Cat(dir, " belongs to uid ", static_cast<int64_t>(st.st_uid), ", not to this user (uid ",
                  static_cast<int64_t>(::geteuid()), ")");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refusal = Cat(dir, " can be written by other users (mode ", mode, ")");
  }
  if (!refusal.empty()) {
    ::close(fd);
    return Fail(refusal);
  }
  return fd;
}

// The folder descriptor is closed right after the write, whatever the outcome. The returned path
// is joined from `render_dir` and the name as text, not resolved through the descriptor.
Result<std::string> renderMultiTargetScrapeConfig(const std::string& template_path, const std::string& render_dir,
                                                  const std::vector<std::string>& targets,
                                                  const storage::Collector& c) {
  auto text = ReadTextFile(template_path);
  if (!text) return Fail(text.error().Wrap(Cat("read template ", template_path)));

  auto rendered = replaceScrapeTargets(*text, targets);
  if (!rendered) return Fail(rendered.error());

  auto dir_fd = openPrivateDir(render_dir);
  if (!dir_fd) return Fail(dir_fd.error().Wrap(Cat("create render dir ", render_dir)));
  // No "/" survives `sanitizeID`, so the file name cannot leave `render_dir`.
  const std::string name = Cat("scrape-", sanitizeID(c.ID), ".yaml");
  const std::string path = common::JoinPath({render_dir, name});
  common::Status st = WriteFileAtomically(*dir_fd, name, *rendered);
  ::close(*dir_fd);
  if (!st) return Fail(st.error().Wrap(Cat("write rendered config ", path)));
  return path;
}

// The template path is used as is unless a scrape collector lists two or more targets. With a
// single target, it reaches the process through `kindEnv` and no file is read here. Kind variables
// come after the id and endpoint in `env`.
Result<ProcessSpec> materialize(const std::string& binary, const std::string& config_dir,
                                const std::string& otlp_endpoint, const std::string& render_dir,
                                const storage::Collector& c) {
  std::string_view tmpl = configTemplate(c.Kind);
  if (tmpl.empty()) return Fail(Cat("no config template for collector kind ", Quote(c.Kind)));
  std::string template_path = common::JoinPath({config_dir, tmpl});

  std::vector<std::string> env{Cat("SKERRYWICK_COLLECTOR_ID=", c.ID), Cat("SKERRYWICK_OTLP_ENDPOINT=", otlp_endpoint)};
  for (auto& v : kindEnv(c.Kind, c.Config)) env.push_back(std::move(v));

  std::string config_path = template_path;
  if (c.Kind == "scrape") {
    auto targets = storage::configTextList(c.Config, "targets");
    if (targets.size() > 1) {
      auto rendered = renderMultiTargetScrapeConfig(template_path, render_dir, targets, c);
      if (!rendered) return Fail(rendered.error().Wrap(Cat("render scrape config for ", Quote(c.ID))));
      config_path = std::move(*rendered);
    }
  }
  return ProcessSpec{.Binary = binary, .Args = {"--config", config_path}, .Env = std::move(env)};
}

}  // namespace skerrywick::supervisor
