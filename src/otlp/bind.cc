/*
 * Start-up helpers for the two OTLP receivers. Their addresses and the auto-port switch come from
 * environment variables. bindIngestListener passes them to netutil::Listen, turns a busy-port
 * failure into advice and logs a fallback port. warnIfInsecureExposure uses isLoopbackBindHost to
 * stay quiet for binds that only this machine can reach.
 */
#include "otlp/bind.h"

#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"
#include "netutil/listener.h"
#include "otlp/auth.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;

std::string envOr(const char* name, std::string_view def) {
  return common::NonEmptyEnv(name).value_or(std::string(def));
}

}  // namespace

std::string otlpBindHost() { return envOr("SKERRYWICK_OTLP_BIND_HOST", "127.0.0.1"); }

// A host of "::1" gives "[::1]:14317".
std::string getOtlpGrpcPort() { return netutil::JoinHostPort(otlpBindHost(), envOr("OTLP_GRPC_PORT", "14317")); }

std::string getOtlpHttpPort() { return netutil::JoinHostPort(otlpBindHost(), envOr("OTLP_HTTP_PORT", "14318")); }

std::thread startServingThread(const std::function<void()>& ready, std::move_only_function<common::Status()> serve,
                               std::function<void(const common::Error&)> failed) {
  // ready runs before the thread exists, so it always finishes before failed can run.
  ready();
  return std::thread([serve = std::move(serve), failed = std::move(failed)]() mutable {
    // serve and failed are moved into the thread; a successful result ends the thread without a
    // call.
    if (auto st = serve(); !st) failed(st.error());
  });
}

bool otlpAutoPort() {
  auto v = common::NonEmptyEnv("SKERRYWICK_OTLP_AUTOPORT");
  if (!v) return false;
  // The match is case-sensitive, so "True" or "ON" leave auto-port off.
  return *v == "1" || *v == "on" || *v == "yes" || *v == "true" || *v == "TRUE";
}

common::Result<netutil::ListenResult> bindIngestListener(std::string_view name, std::string_view addr) {
  auto res = netutil::Listen(addr, otlpAutoPort());
  if (!res) {
    // For a busy port only the message text is kept, with the advice appended directly after it;
    // every other error keeps its chain under "failed to bind <addr>".
    if (netutil::IsAddrInUse(res.error())) {
      return common::Fail(Cat(res.error().message(),
                              " Set SKERRYWICK_OTLP_AUTOPORT=true to bind a free port automatically, or change the "
                              "configured port"));
    }
    return common::Fail(res.error().Wrap(Cat("failed to bind ", addr)));
  }
  // res->port comes from Listener::Port, so the warning names the port the system actually bound.
  if (res->fallback) {
    common::Log(Cat("WARNING: ", name, " preferred port was busy; bound free port ", res->port,
                    " instead. Reconfigure producers to target it."));
  }
  return res;
}

bool isLoopbackBindHost(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  // A bare IP address (no port); isLoopbackAddr takes it as the host.
  if (host.find(':') != std::string_view::npos) return isLoopbackAddr(Cat("[", host, "]:0"));
  return isLoopbackAddr(Cat(host, ":0"));
}

void warnIfInsecureExposure(std::string_view host, const storage::IngestSecurity& sec) {
  if (isLoopbackBindHost(host)) return;
  // The auth and TLS checks are independent, so a host that lacks both gets two warnings.
  if (!sec.RequireAuth) {
    common::Log(Cat("WARNING: OTLP receiver is bound to a non-loopback interface (", host,
                    ") without ingestion auth. Remote collectors can push telemetry unauthenticated. Set "
                    "ingest_require_auth=true + ingest_token (or SKERRYWICK_INGEST_REQUIRE_AUTH / "
                    "SKERRYWICK_INGEST_TOKEN), or bind loopback-only via SKERRYWICK_OTLP_BIND_HOST=127.0.0.1."));
  }
  if (!sec.TLSEnabled()) {
    common::Log(Cat("WARNING: OTLP receiver is exposed on ", host,
                    " without TLS. Bearer tokens and telemetry travel in cleartext. Configure ingest_tls_cert_file / "
                    "ingest_tls_key_file (or SKERRYWICK_INGEST_TLS_CERT_FILE / SKERRYWICK_INGEST_TLS_KEY_FILE) for "
                    "the receiver, or terminate TLS at a trusted proxy."));
  }
}

}  // namespace skerrywick::otlp
