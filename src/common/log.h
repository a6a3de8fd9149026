// The process-wide logger.
//
// `Log` writes one line to standard error with the local date and time in front
// ("2026/12/16 22:50:01 [storage] ..."). `PrintStdout` writes a line to standard
// output without the prefix (used by the store's close messages). Both are safe
// to call from any thread; each line is written whole. A line is one line:
// control characters inside it (a newline in a rule name or an error text,
// say) are written escaped, as \n, \r, \t, \xHH or \u00HH; one trailing
// newline is dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace skerrywick::common {

void Log(std::string_view line);
void PrintStdout(std::string_view line);

// Tests may capture log lines; the sink receives each line without its prefix
// or newline. Passing an empty function restores standard error.
using LogSink = std::function<void(std::string_view)>;
void SetLogSinkForTesting(LogSink sink);

}  // namespace skerrywick::common
