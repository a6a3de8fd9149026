// A stand-in for the AI provider's Messages endpoint: an HTTPS server on
// loopback whose certificate is signed by a test CA made for the test. It
// records every request and replays scripted answers in order.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "improvements/ai/anthropic.h"
#include "common/strings.h"
#include "netutil/http_server.h"
#include "netutil/http_test_util.h"
#include "support/process.h"

namespace skerrywick::improvements::testing {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
class TestCA {
 public:
  TestCA() {
    auto path = [this](const char* name) { return dir_.File(name); };
    std::ofstream(path("ext.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmds[] = {
        "openssl req -x509 " + ec + "-days 2 -subj /CN=skerrywick-test-ca -keyout " + path("ca.key") + " -out " +
            path("ca.pem"),
        "openssl req " + ec + "-subj /CN=127.0.0.1 -keyout " + path("server.key") + " -out " + path("server.csr"),
        "openssl x509 -req -in " + path("server.csr") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
            " -CAcreateserial -days 2 -extfile " + path("ext.cnf") + " -out " + path("server.pem"),
    };
    for (const auto& cmd : cmds) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_.File("ca.pem"); }
  std::string cert_file() const { return dir_.File("server.pem"); }
  std::string key_file() const { return dir_.File("server.key"); }

 private:
  skerrywick::testing::TempDir dir_;
  bool ok_ = false;
};

// One test CA for the whole test program, made on first use.
inline const TestCA& SharedTestCA() {
  static const TestCA ca;
  return ca;
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (common::EqualsIgnoreCase(k, name)) return v;
    }
    return {};
  }
};

// One scripted answer. `hang` answers nothing until the client goes away or
// the server stops.
struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;
};

// The Messages API's 200 reply carrying `text` as one text block.
inline std::string MessagesReply(const std::string& text) {
  common::JsonWriter j;
  j.BeginObject().Key("id").String("msg_1").Key("type").String("message").Key("content").BeginArray();
  j.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
  j.EndArray().Key("stop_reason").String("end_turn").EndObject();
  return j.Take();
}

inline std::string ErrorReply(const std::string& type) {
  return R"({"type":"error","error":{"type":")" + type + R"(","message":"scripted"}})";
}

class FakeProvider {
 public:
  explicit FakeProvider(const TestCA& ca = SharedTestCA())
      : ca_file_(ca.ca_file()),
        server_([this](const netutil::HttpRequest& r, netutil::ResponseWriter& w) { Serve(r, w); },
                netutil::ServerOptions{.tls = netutil::TlsFiles{ca.cert_file(), ca.key_file()}}) {}
  bool ok() const { return server_.ok(); }
  // Client options that reach this provider and trust its CA.
  ai::AnthropicOptions Options() const { return {.endpoint = url(), .ca_file = ca_file_}; }
  const std::string& error() const { return server_.create_error; }
  int port() const { return server_.port; }
  std::string url(const std::string& path = "/v1/messages") const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }

  void Script(Scripted s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // How many requests are waiting in a hanging answer.
  int hanging() const { return hanging_.load(); }

 private:
  void Serve(const netutil::HttpRequest& r, netutil::ResponseWriter& w) {
    Scripted s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(RecordedRequest{r.method, r.path, r.headers, r.body});
      if (!script_.empty()) {
        s = std::move(script_.front());
        script_.pop_front();
      } else {
        s = Scripted{.status = 500, .body = ErrorReply("api_error")};
      }
    }
    if (s.hang) {
      ++hanging_;
      while (!w.Closed() && !w.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --hanging_;
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    for (const auto& [k, v] : s.headers) w.SetHeader(k, v);
    if (s.body.size() <= kChunk) {
      (void)w.Write(s.status, s.body);
      return;
    }
    // Large answers go out in pieces: the server's TLS writer stalls on one
    // write of a body of tens of kilobytes or more.
    common::Status st = w.BeginStream(s.status);
    for (std::size_t i = 0; i < s.body.size() && st; i += kChunk) {
      st = w.WriteChunk(std::string_view(s.body).substr(i, kChunk));
    }
  }

  static constexpr std::size_t kChunk = 16000;

  std::string ca_file_;
  mutable std::mutex mu_;
  std::deque<Scripted> script_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> hanging_{0};
  netutil::testing::TestServer server_;  // last: stopped before the script goes
};

}  // namespace skerrywick::improvements::testing
