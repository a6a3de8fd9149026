// Reading the query parameters of the API routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/router.h"
#include "common/strings.h"
#include "common/time.h"

namespace skerrywick::api {

using common::ParsedInt;
using common::ParseInt64;

// The integer parameter `name`: `absent` when missing or empty, `invalid`
// when it is not an integer (out of range included).
int64_t IntParam(const Request& req, std::string_view name, int64_t absent, int64_t invalid);

// A time parameter in Unix milliseconds: `absent` when missing or empty,
// `invalid` when it is not an integer, else that instant (millisecond
// precision; saturated at the limits of `common::Time`).
std::optional<common::Time> MillisParam(const Request& req, std::string_view name,
                                        std::optional<common::Time> absent,
                                        std::optional<common::Time> invalid);

}  // namespace skerrywick::api
