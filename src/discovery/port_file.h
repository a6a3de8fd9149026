// The API port file and the places where clients look for it.
//
// The backend writes the port of its HTTP API into the file "api-port" in the
// folder of its database once the API listener is bound, and removes it at
// shutdown. The content is the port in decimal and one line feed, nothing
// else. The MCP bridge reads it from a fixed list of folders:
//
//   for (const auto& c : discovery::Candidates(discovery::CandidateDirs(lookup, home)))
//     if (probe(c.URL)) return c.URL;
//
// A file may be stale (a backend that ended without its shutdown), so readers
// always check that the named port answers before they use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace skerrywick::discovery {

inline constexpr const char* kPortFileName = "api-port";

// Kinds of the errors below, recognised anywhere in a chain of causes.
inline constexpr common::ErrorCode kErrNotExist{"file does not exist"};
inline constexpr common::ErrorCode kErrNotRegular{"not a regular file"};

// Writes `dir`/api-port naming `port`: the text goes to a new temporary file
// "api-port.<digits>.tmp" in `dir` (created exclusively, mode 0600) and reaches
// the final name only by an atomic rename, so a reader sees the old file or
// the new one, never a partial one. Fails with "invalid port <port>" for a
// port of 0 or less (nothing is created); otherwise with "create temp port
// file: ", "write port file: ", "close port file: " or "rename port file: "
// and the cause. A failed write leaves no temporary file behind.
common::Status WritePortFile(const std::string& dir, int64_t port);

// Removes `dir`/api-port. A missing file is success; any other failure is
// returned as it is.
common::Status RemovePortFile(const std::string& dir);

// Reads the port named by `dir`/api-port. The file must be a regular file (a
// FIFO or device is refused without blocking). Surrounding white space is
// ignored; the rest must be a decimal integer (optional sign) from 1 to 65535,
// else the error is `port file "<path>" holds an invalid port "<text>"`.
common::Result<int> ReadPortFile(const std::string& dir);

// The environment lookup: the value when the variable is set.
using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;

// The folders that may hold the backend's port file, in the order to try:
// the folder of SKERRYWICK_DB_PATH, DATA_DIR itself, then (when `home` is not
// empty) the user's data folder and the same folder inside the desktop
// application's sandbox container. Duplicates are kept; nothing is checked
// on disk. An absent `lookup` finds nothing.
std::vector<std::string> CandidateDirs(const LookupFunc& lookup, const std::string& home);

// One backend found through a port file.
struct Candidate {
  std::string Dir;  // the folder that held the port file
  std::string URL;  // "http://127.0.0.1:<port>", no trailing slash
};

// The folders of `dirs` whose port file reads, in the order of `dirs`;
// folders without a valid port file are skipped silently.
std::vector<Candidate> Candidates(const std::vector<std::string>& dirs);

}  // namespace skerrywick::discovery
