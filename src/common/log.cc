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

}  // namespace

void Log(std::string_view line) {
  // The line is made before the lock is taken: threads that log a line per
  // record wait for each other only for the write itself.
  std::string_view prefix = Prefix(std::time(nullptr));
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line);
  if (out.back() != '\n') out.push_back('\n');

  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void PrintStdout(std::string_view line) {
  std::lock_guard lock(Mu());
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace skerrywick::common
