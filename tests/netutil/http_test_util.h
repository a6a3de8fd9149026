// A server on a free loopback port and a tiny raw-socket HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/strings.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "support/raw_client.h"

namespace skerrywick::netutil::testing {

using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The deadline is fixed once, before the first check, so a slow `cond` uses up part of the limit
  // rather than adding to it.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline lets a condition that turned true during the final sleep
  // still count, and makes a zero limit evaluate `cond` once.
  return cond();
}

// An HttpServer serving on its own thread.
class TestServer {
 public:
  // On either failure the constructor returns early with `create_error` set and no serving thread,
  // and `port` stays 0, so callers check ok() before using the server.
  explicit TestServer(Handler handler, ServerOptions options = {}, std::string addr = "127.0.0.1:0") {
    auto srv = HttpServer::Create(std::move(handler), std::move(options));
    if (!srv) {
      create_error = srv.error().message();
      return;
    }
    server = std::move(*srv);
    auto l = Listen(addr, false);
    if (!l) {
      create_error = l.error().message();
      return;
    }
    port = l->port;
    // The lambda captures `this`, so the TestServer must stay where it is while serving; the
    // future holds the Status that Serve returns.
    serve_result = std::async(std::launch::async, [this, l = std::move(l->listener)]() mutable {
      return server->Serve(std::move(l));
    });
  }
  // Shutdown gets a five-second deadline, and wait() blocks until Serve has returned, so `server`
  // is still alive for Serve's whole run.
  ~TestServer() {
    if (server && serve_result.valid()) {
      (void)server->Shutdown(Clock::now() + std::chrono::seconds(5));
      serve_result.wait();
    }
  }
  bool ok() const { return server != nullptr && port > 0; }

  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::string create_error;
  std::future<Status> serve_result;
};

using skerrywick::testing::RawClient;
using skerrywick::testing::RawResponse;

}  // namespace skerrywick::netutil::testing
