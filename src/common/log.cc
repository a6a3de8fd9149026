#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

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

}  // namespace

void Log(std::string_view line) {
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(prefix, n).append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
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
