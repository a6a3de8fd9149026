/*
 * Tests the ingestion auth helpers of the OTLP receiver. They cover parsing the Authorization
 * header to a token, deciding whether a peer address is loopback, and checkAuth, which combines
 * both with settings fetched from a SecurityProvider. They also cover tokenValid's comparison
 * against a stored digest and loading the TLS key pair into gRPC credentials and an HTTP config.
 * The checkAuth cases use a counting provider, so each case also checks that the settings are read
 * once per call.
 */
#include "otlp/auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_store.h"
#include "storage/settings.h"

namespace skerrywick::otlp {
namespace {

TEST(Auth, TokenFromHeader) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer s3cret", "s3cret"}, {"bearer s3cret", "s3cret"}, {"BEARER   s3cret  ", "s3cret"},
      {"  Bearer s3cret", "s3cret"}, {"s3cret", "s3cret"},       {"s3cret ", "s3cret"},
      {"Basic s3cret", "Basic s3cret"}, {"Bearer", "Bearer"},   {"Bearer ", "Bearer"},
      {"", ""},                         {"   ", ""},
  };
  // A case-insensitive "Bearer" prefix and surrounding blanks are stripped. Other schemes, and
  // "Bearer" with nothing after it, come back whole, only trimmed.
  for (auto [header, want] : cases) EXPECT_EQ(tokenFromAuthHeader(header), want) << header;
}

TEST(Auth, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},  {"127.9.8.7:1", true},        {"[::1]:4317", true},
      {"::1", true},             {"127.0.0.1", true},          {"[::ffff:127.0.0.1]:80", true},
      {"[fe80::1%lo0]:80", false}, {"[::1%lo]:80", true},      {"192.168.1.20:4000", false},
      {"10.0.0.1:1", false},     {"localhost:80", false},      {"localhost", false},
      {"", false},               {"[::2]:1", false},           {"[::ffff:10.0.0.1]:1", false},
      {"128.0.0.1:1", false},
  };
  // Any 127.x.x.x counts as loopback, as does ::1 with or without brackets, port or zone, and
  // IPv4-mapped 127.0.0.1. Names such as localhost, link-local fe80 and other mapped addresses do
  // not.
  for (auto [addr, want] : cases) EXPECT_EQ(isLoopbackAddr(addr), want) << addr;
}

TEST(Auth, CheckAuthTable) {
  const std::string token = "s3cret-token";
  struct Case {
    const char* name;
    bool require;
    std::string stored_token;  // expected digest; "" when no token is set
    const char* peer;
    const char* header;
    bool pass;
  };
  // Settings hold the digest rather than the plain token, so sending the digest itself as the
  // header must fail.
  const std::string digest = storage::TokenDigest(token);
  const Case cases[] = {
      {"loopback v4 without header", true, digest, "127.0.0.1:5555", "", true},
      {"loopback v6 without header", true, digest, "[::1]:5555", "", true},
      {"remote without header", true, digest, "192.168.1.20:5555", "", false},
      {"remote bearer", true, digest, "192.168.1.20:5555", "Bearer s3cret-token", true},
      {"remote bearer lower case", true, digest, "192.168.1.20:5555", "bearer s3cret-token", true},
      {"remote bare token", true, digest, "192.168.1.20:5555", "s3cret-token", true},
      {"remote token and blank", true, digest, "192.168.1.20:5555", "Bearer s3cret-token ", true},
      {"remote wrong token", true, digest, "192.168.1.20:5555", "Bearer nope", false},
      {"remote basic scheme", true, digest, "192.168.1.20:5555", "Basic s3cret-token", false},
      {"remote digest itself", true, digest, "192.168.1.20:5555", digest.c_str(), false},
      {"empty configured token", true, "", "192.168.1.20:5555", "Bearer ", false},
      {"empty configured token, any header", true, "", "10.1.1.1:1", "Bearer s3cret-token", false},
      {"empty peer is not loopback", true, digest, "", "", false},
      {"not required", false, digest, "192.168.1.20:5555", "", true},
      {"not required, no token", false, "", "8.8.8.8:1", "garbage", true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    // The provider counts its calls through `reads`, which it captures by reference.
    SecurityProvider provider = [&] {
      reads++;
      storage::IngestSecurity sec;
      sec.RequireAuth = c.require;
      sec.Token = c.stored_token;
      return sec;
    };
    auto st = checkAuth(provider, c.peer, c.header);
    EXPECT_EQ(st.has_value(), c.pass) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "missing or invalid ingestion token") << c.name;
    }
    EXPECT_EQ(reads, 1) << c.name;  // settings are read on every call, loopback included
  }
  // A default-constructed SecurityProvider lets a remote peer through even with no header.
  EXPECT_TRUE(checkAuth(SecurityProvider(), "8.8.8.8:1", "").has_value());
}

TEST(Auth, TokenValid) {
  const std::string digest = storage::TokenDigest("abc");
  EXPECT_TRUE(tokenValid("abc", digest));
  EXPECT_FALSE(tokenValid("abd", digest));
  // An empty token, an empty digest and a truncated digest all fail; only the full digest of the
  // exact token matches.
  EXPECT_FALSE(tokenValid("", digest));
  EXPECT_FALSE(tokenValid("abc", ""));
  EXPECT_FALSE(tokenValid("abc", digest.substr(0, 10)));
}

TEST(Auth, KeyPairLoading) {
  testing::TestCert cert = testing::MakeTestCert();
  using Sec = storage::IngestSecurity;
  auto files = [](std::string cert_file, std::string key_file) {
    Sec s;
    s.TLSCertFile = std::move(cert_file);
    s.TLSKeyFile = std::move(key_file);
    return s;
  };

  // Only one of the two files: no TLS, no error.
  for (const Sec& none : {Sec{}, files(cert.cert_file, ""), files("", cert.key_file)}) {
    auto r = loadIngestKeyPair(none);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    auto g = grpcServerTLSCredentials(none);
    ASSERT_TRUE(g.has_value());
    // With no TLS configured, the gRPC credentials come back null and the HTTP config empty, both
    // as successful results.
    EXPECT_EQ(*g, nullptr);
    auto h = httpServerTLSConfig(none);
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->has_value());
  }

  Sec good = files(cert.cert_file, cert.key_file);
  auto pair = loadIngestKeyPair(good);
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  // The loaded chain is the certificate PEM text exactly as written to disk.
  EXPECT_EQ((*pair)->cert_chain, cert.cert_pem);
  EXPECT_NE(*grpcServerTLSCredentials(good), nullptr);
  EXPECT_EQ((*httpServerTLSConfig(good))->cert_file, cert.cert_file);

  const std::string missing = cert.dir + "/missing.pem";
  auto r = loadIngestKeyPair(files(missing, cert.key_file));
  ASSERT_FALSE(r.has_value());
  // A missing file surfaces the system's open error under the "load ingest TLS keypair" prefix.
  EXPECT_EQ(r.error().message(), "load ingest TLS keypair: open " + missing + ": No such file or directory");

  // A key that belongs to another certificate, and files without PEM.
  testing::TestCert other = testing::MakeTestCert();
  auto mismatch = loadIngestKeyPair(files(cert.cert_file, other.key_file));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().message().starts_with("load ingest TLS keypair: private key does not match"));
  // With the key and certificate files swapped, the error names the certificate file, and the gRPC
  // helper reports it with the loader's prefix.
  auto swapped = grpcServerTLSCredentials(files(cert.key_file, cert.cert_file));
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message(), "load ingest TLS keypair: no PEM certificate found in the certificate file");

}

}  // namespace
}  // namespace skerrywick::otlp
