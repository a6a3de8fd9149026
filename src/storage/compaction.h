// Start-up compaction of a bloated database file.
//
// A DuckDB file keeps the space of deleted rows, so after retention has run
// for a while the file can be far larger than its live data. Before the store
// opens, `CompactIfBloated` copies a large file into a fresh one with a
// separate DuckDB instance and swaps the copy in by rename when it is clearly
// smaller. Nothing else may have the file open while it runs.
//
//   auto reclaimed = storage::CompactIfBloated(path, [](std::string_view line) { common::Log(line); });
//   if (!reclaimed) common::Log("compaction skipped: " + reclaimed.error().message());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::storage {

// Files below this size are never compacted.
inline constexpr int64_t kCompactionMinBytes = int64_t{64} * 1024 * 1024;

// Receives the finished log lines of the compaction; an empty function
// discards them.
using CompactionLog = std::function<void(std::string_view line)>;

// Compacts the file at `path` when it holds `min_bytes` or more and the copy
// is below 80 % of its size. Returns the bytes reclaimed (0 when nothing was
// swapped; also 0 and no error when the file does not exist). The temporary
// copy (`path` + ".compact-tmp") and its write-ahead log never outlive the
// call; the old file is replaced only by a rename of a complete copy.
common::Result<int64_t> CompactIfBloated(const std::string& path, const CompactionLog& log = {},
                                         int64_t min_bytes = kCompactionMinBytes);

// Copies the whole database at `source` into a new file at `target` (which
// must not exist) and returns the target's size.
common::Result<int64_t> rewriteDatabase(const std::string& source, const std::string& target);

// SQL quoting: 'text' with single quotes doubled; "text" with double quotes doubled.
std::string quoteLiteral(std::string_view s);
std::string quoteIdent(std::string_view s);

}  // namespace skerrywick::storage
