#include "fake_store.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"

namespace skerrywick::otlp::testing {

LogCapture::LogCapture() {
  common::SetLogSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { common::SetLogSinkForTesting({}); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(std::string_view line) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

bool LogCapture::HasPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

TestCert MakeTestCert() {
  char tmpl[] = "/tmp/otlp-cert-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  TestCert c;
  c.dir = tmpl;
  c.cert_file = c.dir + "/cert.pem";
  c.key_file = c.dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    c.key_file + " -out " + c.cert_file + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed to make a test certificate");
  std::ifstream in(c.cert_file);
  std::stringstream ss;
  ss << in.rdbuf();
  c.cert_pem = ss.str();
  return c;
}

}  // namespace skerrywick::otlp::testing
