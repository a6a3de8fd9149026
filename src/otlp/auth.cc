/*
 * Checks ingestion tokens and loads the TLS key pair for both receivers. checkAuth asks the
 * provider for the current settings on every call and lets loopback peers through before it looks
 * at RequireAuth. It then takes the token from the header and compares its digest with the stored
 * one. loadIngestKeyPair reads the two files and has OpenSSL confirm they hold PEM and belong
 * together. The gRPC and HTTP builders both call it, so both receivers refuse the same bad files,
 * though the HTTP builder returns the file names rather than their contents.
 */
#include "otlp/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grpcpp/security/server_credentials.h>

#include "common/strings.h"
#include "netutil/ip.h"
#include "storage/settings.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;

// Splits "host:port" or "[host]:port"; none when the text has no port part or
// an unbracketed host holds a colon.
std::optional<std::string_view> hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // A bracketed host must be followed by ":": "[::1]:80" gives "::1", while "[::1]" gives
    // nothing.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  // "::1" gives nothing here, so isLoopbackAddr then takes the whole text as the host.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

std::string opensslError() {
  // ERR_get_error returns the oldest queued error; the rest are cleared so they cannot appear in a
  // later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(Cat("open ", path, ": ", std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return common::Fail(Cat("read ", path, ": ", std::strerror(errno)));
  return ss.str();
}

// Checks that `cert` holds at least one PEM certificate and `key` a PEM private
// key matching the first certificate.
common::Status checkKeyPair(const std::string& cert, const std::string& key) {
  // Clearing the queue first makes any error that opensslError reports belong to this check.
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  // Only the first certificate is read; any further certificates in the chain are not checked
  // here.
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (x == nullptr) {
    ERR_clear_error();
    return common::Fail("no PEM certificate found in the certificate file");
  }
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Each path frees what it has parsed. The queued parse errors are cleared because the returned
  // text already says what is wrong.
  if (pkey == nullptr) {
    X509_free(x);
    ERR_clear_error();
    return common::Fail("no PEM private key found in the key file");
  }
  int match = X509_check_private_key(x, pkey);
  EVP_PKEY_free(pkey);
  X509_free(x);
  if (match != 1) return common::Fail(Cat("private key does not match the certificate: ", opensslError()));
  return common::Ok();
}

}  // namespace

std::string tokenFromAuthHeader(std::string_view v) {
  std::string_view t = common::TrimSpace(v);
  if (t.empty()) return "";
  // Trimming comes first, so "Bearer abc " gives "abc". A bare "Bearer" is shorter than seven
  // characters and is returned whole as the token.
  if (t.size() >= 7 && common::EqualsIgnoreCase(t.substr(0, 7), "bearer ")) {
    return std::string(common::TrimSpace(t.substr(7)));
  }
  return std::string(t);
}

bool tokenValid(std::string_view presented, std::string_view wanted) {
  // An empty stored digest refuses every token, so with RequireAuth on and no token configured, no
  // remote peer gets in.
  if (presented.empty() || wanted.empty()) return false;
  const std::string digest = storage::TokenDigest(presented);
  // The digest's length is public; only its content is compared in constant time.
  if (digest.size() != wanted.size()) return false;
  return CRYPTO_memcmp(digest.data(), wanted.data(), digest.size()) == 0;
}

bool isLoopbackAddr(std::string_view addr) { return netutil::IsLoopbackIP(hostOf(addr).value_or(addr)); }

common::Status checkAuth(const SecurityProvider& provider, std::string_view peer, std::string_view header) {
  if (!provider) return common::Ok();
  const storage::IngestSecurity sec = provider();
  // Loopback peers pass even when RequireAuth is on, though the settings have already been read
  // for this call.
  if (isLoopbackAddr(peer)) return common::Ok();
  if (!sec.RequireAuth) return common::Ok();
  if (tokenValid(tokenFromAuthHeader(header), sec.Token)) return common::Ok();
  return common::Fail(std::string(kAuthFailedText));
}

common::Result<std::optional<KeyPairPEM>> loadIngestKeyPair(const storage::IngestSecurity& sec) {
  if (!sec.TLSEnabled()) return std::optional<KeyPairPEM>();
  auto wrap = [](const common::Error& e) { return common::Fail(e.Wrap("load ingest TLS keypair")); };
  auto cert = readFile(sec.TLSCertFile);
  if (!cert) return wrap(cert.error());
  auto key = readFile(sec.TLSKeyFile);
  if (!key) return wrap(key.error());
  if (auto st = checkKeyPair(*cert, *key); !st) return wrap(st.error());
  return std::optional<KeyPairPEM>(KeyPairPEM{std::move(*cert), std::move(*key)});
}

common::Result<std::shared_ptr<grpc::ServerCredentials>> grpcServerTLSCredentials(const storage::IngestSecurity& sec) {
  auto pair = loadIngestKeyPair(sec);
  if (!pair) return common::Fail(pair.error());
  // A null pointer, not an error, tells the caller to serve without TLS.
  if (!pair->has_value()) return std::shared_ptr<grpc::ServerCredentials>();
  // gRPC's TLS server settings default to TLS 1.2 as the lowest version.
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair takes the private key first, then the certificate chain.
  opts.pem_key_cert_pairs.push_back({(*pair)->private_key, (*pair)->cert_chain});
  return grpc::SslServerCredentials(opts);
}

common::Result<std::optional<netutil::TlsFiles>> httpServerTLSConfig(const storage::IngestSecurity& sec) {
  auto pair = loadIngestKeyPair(sec);
  if (!pair) return common::Fail(pair.error());
  if (!pair->has_value()) return std::optional<netutil::TlsFiles>();
  // The files were read only to check them; the HTTP server is given their names.
  return std::optional<netutil::TlsFiles>(netutil::TlsFiles{sec.TLSCertFile, sec.TLSKeyFile});
}

}  // namespace skerrywick::otlp
