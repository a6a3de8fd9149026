// Repair of JSON text that real clients send but strict parsers refuse.
//
// Exporters cut long texts at a byte or UTF-16 limit and can leave half of a
// surrogate pair ("\ud83d" with no low half) or a partial UTF-8 sequence inside
// a string. Such a request is otherwise fine; refusing it would lose every
// record in it. `RepairJsonText` rewrites, inside JSON strings only, every lone
// surrogate escape as "\ufffd" and every byte that is not valid UTF-8 as
// U+FFFD. Everything else (structure, valid escapes, text outside strings) is
// left as it is, so malformed JSON stays malformed for the parser to report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skerrywick::common {

// The repaired text, or nothing when `text` needs no repair (the common case,
// which costs one scan and no copy).
std::optional<std::string> RepairJsonText(std::string_view text);

}  // namespace skerrywick::common
