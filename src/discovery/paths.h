// Lexical path helpers (slash-separated, no file-system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace skerrywick::discovery {

// The shortest equivalent path: no doubled separators, no "." elements, inner
// ".." elements resolved, ".." at the root dropped, no trailing separator
// except for "/" itself. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// Everything but the last element, cleaned: "." for a bare name, "/" for a
// name in the root folder.
std::string DirOf(std::string_view path);

// The non-empty parts joined with one "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace skerrywick::discovery
