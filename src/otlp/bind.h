// The start-up's part of ingestion: where the two receivers listen, binding
// their listeners (with the optional free-port fallback) and the warning for a
// receiver exposed beyond this machine without protection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "netutil/listener.h"
#include "storage/records.h"

namespace skerrywick::otlp {

// `SKERRYWICK_OTLP_BIND_HOST`, default "127.0.0.1" (empty counts as unset).
std::string otlpBindHost();
// The receiver addresses: bind host, a colon and `OTLP_GRPC_PORT` (default
// "14317") or `OTLP_HTTP_PORT` (default "14318"). An IPv6 host is put in
// square brackets.
std::string getOtlpGrpcPort();
std::string getOtlpHttpPort();
// `SKERRYWICK_OTLP_AUTOPORT` is exactly "1", "on", "yes", "true" or "TRUE".
bool otlpAutoPort();

// Binds one receiver's listener, falling back to a free port when auto-port is
// on. `name` is "OTLP gRPC receiver" or "OTLP HTTP receiver". Errors: a busy
// port gives the listen error followed by advice to set
// SKERRYWICK_OTLP_AUTOPORT; any other failure "failed to bind <addr>: <cause>".
// A fallback is logged as a warning naming the bound port.
common::Result<netutil::ListenResult> bindIngestListener(std::string_view name, std::string_view addr);

// Starts a receiver's serving thread. `ready` runs first, on the calling
// thread; then `serve` runs on the new thread, and when it returns an error,
// `failed` runs there with it. So a receiver whose serving fails at once is
// always reported ready first and failed after, and the failure stands.
std::thread startServingThread(const std::function<void()>& ready, std::move_only_function<common::Status()> serve,
                               std::function<void(const common::Error&)> failed);

// True for the empty host, "localhost" and loopback IP addresses.
bool isLoopbackBindHost(std::string_view host);
// For a non-loopback bind host, warns when ingestion has no token check and
// (separately) when it has no TLS.
void warnIfInsecureExposure(std::string_view host, const storage::IngestSecurity& sec);

}  // namespace skerrywick::otlp
