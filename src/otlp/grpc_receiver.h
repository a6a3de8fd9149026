// The OTLP/gRPC receiver: the logs, metrics and trace collector services on
// one already bound listener, every call passing the token check first, with
// TLS when the settings name a certificate and key.
//
// The server takes its connections from the listener that the start-up bound
// (so the port cannot be taken by someone else in between): an accept loop on
// the listener hands every connection to gRPC. gzip-compressed messages are
// accepted; a message may be at most 4 MiB (gRPC's default; larger exports are
// answered RESOURCE_EXHAUSTED).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "netutil/listener.h"
#include "otlp/services.h"
#include "storage/store.h"

namespace grpc {
class Server;
class ServerContext;
class Status;
}  // namespace grpc

namespace skerrywick::otlp {

// The token check of one gRPC call: OK, or UNAUTHENTICATED with
// "missing or invalid ingestion token". Runs before a service handles the call.
using CallAuthCheck = std::function<grpc::Status(grpc::ServerContext*)>;
// `peer_ip_override` as in ReceiverOptions.
CallAuthCheck unaryAuthInterceptor(SecurityProvider provider, std::string peer_ip_override = "");

// The first "authorization" value of the call's metadata; empty when none.
std::string authHeaderFromMD(const grpc::ServerContext& ctx);
// The peer's address as "ip:port" ("[ip]:port" for IPv6); empty when unknown.
std::string peerAddrFromContext(const grpc::ServerContext& ctx);

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Builds the server and serves on `listener` until `Stop`. Returns no error
  // after `Stop`, "ingest TLS: ..." when the TLS files cannot be loaded (nothing
  // is served then), or the error that ended serving.
  common::Status StartWithListener(netutil::Listener listener);

  // Stops taking connections and calls and waits until the running calls
  // have finished, or until `deadline`: then the calls still running are
  // cancelled, their exports stop at the next record, and Stop returns once
  // they have. Records queued before are stored. Nothing to do when not
  // serving. A receiver that was stopped never starts serving.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  friend std::unique_ptr<Receiver> NewReceiver(std::string, storage::TelemetrySink*, storage::SettingsView*,
                                               LogBroadcaster, TraceBroadcaster, MetricsBroadcaster,
                                               ReceiverOptions);
  Receiver() = default;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// `addr` is the preferred address (for the TLS log line); `db` takes the
// records; `settings` gives the receiver switches and the ingestion security
// (null: every signal on, no token check, no TLS).
std::unique_ptr<Receiver> NewReceiver(std::string addr, storage::TelemetrySink* db, storage::SettingsView* settings,
                                      LogBroadcaster logBroadcaster, TraceBroadcaster traceBroadcaster,
                                      MetricsBroadcaster metricsBroadcaster, ReceiverOptions options = {});

}  // namespace skerrywick::otlp
