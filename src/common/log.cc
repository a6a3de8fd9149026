#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace skerrywick::common {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

// The "YYYY/MM/DD HH:MM:SS " prefix of local time, formatted again only when
// the second changes (per thread; valid until the thread's next call).
std::string_view Prefix(std::time_t now) {
  thread_local std::time_t cached_at = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  if (now != cached_at) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cached_at = now;
  }
  return {cached, cached_len};
}

// The length of the control character at text[i]: 1 for C0 and DEL, 2 for a
// C1 control (U+0080 to U+009F in UTF-8), 0 for anything else.
std::size_t ControlAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return 2;
  return 0;
}

// `line` without one trailing newline and with every other control character
// escaped (\n, \r, \t, \xHH, \u00HH), so that no text inside a line can end
// it, start a forged line or drive the terminal. `buf` holds the escaped copy
// when one is needed.
std::string_view OneLine(std::string_view line, std::string& buf) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && ControlAt(line, i) == 0) ++i;
  if (i == line.size()) return line;
  buf.assign(line.substr(0, i));
  while (i < line.size()) {
    const std::size_t n = ControlAt(line, i);
    if (n == 0) {
      buf.push_back(line[i++]);
      continue;
    }
    const auto c = static_cast<unsigned char>(line[i + n - 1]);
    char esc[8];
    if (c == '\n') std::snprintf(esc, sizeof esc, "\\n");
    else if (c == '\r') std::snprintf(esc, sizeof esc, "\\r");
    else if (c == '\t') std::snprintf(esc, sizeof esc, "\\t");
    else std::snprintf(esc, sizeof esc, n == 1 ? "\\x%02x" : "\\u%04x", c);
    buf.append(esc);
    i += n;
  }
  return buf;
}

}  // namespace

void Log(std::string_view line) {
  std::string escaped;
  line = OneLine(line, escaped);
  // The line is made before the lock is taken: threads that log a line per
  // record wait for each other only for the write itself.
  std::string_view prefix = Prefix(std::time(nullptr));
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');

  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void PrintStdout(std::string_view line) {
  std::string escaped;
  std::string out(OneLine(line, escaped));
  std::lock_guard lock(Mu());
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace skerrywick::common
