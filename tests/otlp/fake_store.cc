/*
 * Writes a throwaway certificate and key for TLS tests and returns their paths along with the
 * certificate text in cert_pem, which clients load as their only trusted root.
 */
#include "fake_store.h"

#include <cstdlib>
#include <stdexcept>

namespace skerrywick::otlp::testing {

TestCert MakeTestCert() {
  TestCert c;
  c.folder = std::make_unique<skerrywick::testing::TempDir>();
  c.dir = c.folder->path();
  c.cert_file = c.dir + "/cert.pem";
  c.key_file = c.dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    c.key_file + " -out " + c.cert_file + " >/dev/null 2>&1";
  // Any nonzero exit status throws, so no caller gets paths to files that were never written.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed to make a test certificate");
  c.cert_pem = skerrywick::testing::ReadFile(c.cert_file);
  return c;
}

}  // namespace skerrywick::otlp::testing
