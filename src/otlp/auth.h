// The ingestion token check shared by both receivers, and the TLS material of
// their sockets.
//
// When `ingest_require_auth` is on, a peer that is not a loopback address must
// present the ingestion token ("Authorization: Bearer <token>", or the bare
// token). The settings are read on every check, so a change applies to the next
// request. The expected token is known only as its digest; the presented one is
// digested the same way and compared in constant time. Tokens are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "netutil/http_server.h"
#include "otlp/services.h"
#include "storage/records.h"

namespace grpc {
class ServerCredentials;
}

namespace skerrywick::otlp {

inline constexpr std::string_view kAuthFailedText = "missing or invalid ingestion token";

// Passes (no error) when there is no provider, when the peer is a loopback
// address, when the token is not required, or when the header holds the
// expected token; otherwise fails with kAuthFailedText.
common::Status checkAuth(const SecurityProvider& provider, std::string_view peer, std::string_view header);

// The token of an Authorization value: after a case-insensitive "bearer "
// scheme, or the whole trimmed value.
std::string tokenFromAuthHeader(std::string_view v);
// Whether the digest of `presented` equals `wanted` (a digest); false when
// either is empty.
bool tokenValid(std::string_view presented, std::string_view wanted);
// Whether "host:port", "[host]:port" or a bare host is a loopback IP address
// (127.0.0.0/8, ::1, ::ffff:127.x.y.z). Names such as "localhost" are not.
bool isLoopbackAddr(std::string_view addr);

// The certificate chain and private key named by the settings, both PEM.
struct KeyPairPEM {
  std::string cert_chain;
  std::string private_key;
};
// None when either file name is empty; an error "load ingest TLS keypair: ..."
// when the files cannot be read, hold no PEM or do not belong together.
common::Result<std::optional<KeyPairPEM>> loadIngestKeyPair(const storage::IngestSecurity& sec);
// gRPC credentials (TLS 1.2 minimum, no client certificates) or null for no TLS.
common::Result<std::shared_ptr<grpc::ServerCredentials>> grpcServerTLSCredentials(const storage::IngestSecurity& sec);
// The HTTP server's TLS files (checked as above), or none for no TLS.
common::Result<std::optional<netutil::TlsFiles>> httpServerTLSConfig(const storage::IngestSecurity& sec);

}  // namespace skerrywick::otlp
