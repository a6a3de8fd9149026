// The API server serving on a free loopback port, on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "api/server.h"
#include "common/error.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"

namespace skerrywick::api::testing {

// Serves from construction until `Stop` or destruction. `options` go to the
// HTTP server (a `peer_ip_override` makes every request come from that
// address, though it travels over loopback).
class ServingApi {
 public:
  explicit ServingApi(Stores stores, netutil::ServerOptions options = {}) : server_(NewServer(":0", stores)) {
    server_->SetHttpOptions(std::move(options));
    auto l = netutil::Listen("127.0.0.1:0", false);
    if (!l) return;
    port_ = l->port;
    serving_ = std::thread([this, listener = std::move(l->listener)]() mutable {
      served_ = server_->StartWithListener(std::move(listener));
    });
  }
  ~ServingApi() { (void)Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }
  ServingApi(const ServingApi&) = delete;
  ServingApi& operator=(const ServingApi&) = delete;

  Server& server() { return *server_; }
  // 0 when no listener could be opened.
  int port() const { return port_; }

  // Stops the server, waits until serving has ended, and returns what `Stop`
  // returned; `served()` then holds what `StartWithListener` returned.
  common::Status Stop(std::chrono::steady_clock::time_point deadline) {
    common::Status st = server_->Stop(deadline);
    if (serving_.joinable()) serving_.join();
    return st;
  }
  const common::Status& served() const { return served_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  common::Status served_;
};

}  // namespace skerrywick::api::testing
