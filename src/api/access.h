// Who may use the API.
//
// The API has no login; what guards it is that it serves the programs of this
// machine only. Every request passes three checks before the CORS layer and
// the router (so a refused request never reaches a handler):
//  1. Remote peers. A peer that is not a loopback address (127.0.0.0/8, ::1,
//     ::ffff:127.0.0.0/104) reaches only what remote collectors need:
//     GET/HEAD /api/health, POST /api/collectors/register and
//     POST /api/collectors/{id}/heartbeat, and the OPTIONS preflight of those
//     paths. Anything else: kLocalOnlyText.
//  2. Browser pages of other sites. An Origin header that is "null", or an
//     http/https origin whose host is not localhost, a *.localhost name, an
//     address in 127.0.0.0/8 or [::1]: kCrossOriginText, preflight included.
//     Origins of other schemes (a desktop application's own, such as
//     tauri://localhost) and requests without Origin pass.
//  3. DNS rebinding. A loopback peer whose Host header names neither an IP
//     address, localhost nor a *.localhost name (any port):
//     kUnexpectedHostText. A request without Host passes.
// A refusal is 403 with {"error": <text>} and the CORS headers of every reply.
#pragma once

#include <optional>
#include <string_view>

#include "netutil/http_server.h"

namespace skerrywick::api {

inline constexpr std::string_view kLocalOnlyText = "this route is only served to local clients";
inline constexpr std::string_view kCrossOriginText = "cross-origin request refused";
inline constexpr std::string_view kUnexpectedHostText = "unexpected Host header";

// Why `req` is refused (one of the texts above), or none when it may pass.
std::optional<std::string_view> accessRefusal(const netutil::HttpRequest& req);

// Sets the CORS headers that every reply of the API carries.
void setCORSHeaders(netutil::ResponseWriter& w);

}  // namespace skerrywick::api
