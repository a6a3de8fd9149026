// Lexical path helpers (POSIX separators), as the store and the bridge use
// them for data folders: nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace skerrywick::common {

// The shortest equivalent path: no doubled separators, no "." parts, ".."
// parts resolved where possible, no separator at the end; "." for nothing.
std::string CleanPath(std::string_view path);
// The non-empty parts joined with "/" and cleaned ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The cleaned folder part of a path ("." when it has none).
std::string DirOf(std::string_view path);

}  // namespace skerrywick::common
