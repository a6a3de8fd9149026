// A test server for the end-to-end OTLP tests: runs the gRPC and HTTP
// receivers over an in-memory store and serves what was stored as JSON.
//
//   otlp_sink_server [--host H] [--require-auth] [--token T] [--tls-cert F --tls-key F]
//                    [--disable logs|metrics|traces] [--peer-ip IP]
//
// --peer-ip makes both receivers see every client as coming from IP, so that
// clients on loopback can stand for remote machines.
//
// Prints one line {"grpc":port,"http":port,"control":port} once serving and
// runs until its standard input closes. The control server (127.0.0.1):
//   GET  /records   every stored record as JSON
//   POST /reset     forget them
//   POST /closed    body "1": refuse inserts as a closing store does; "0": accept again
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "otlp/grpc_receiver.h"
#include "otlp/http_receiver.h"
#include "storage/settings.h"
#include "storage/store.h"

namespace sk = skerrywick;

namespace {

// Keeps received telemetry in three vectors behind one mutex and serves fixed settings. The
// receivers insert from their own threads while the control server reads or clears the records.
class MemoryStore : public sk::storage::TelemetrySink, public sk::storage::SettingsView {
 public:
  sk::common::Status InsertLog(sk::storage::LogEntry e) override { return take(logs_, std::move(e)); }
  sk::common::Status InsertMetric(sk::storage::MetricPoint p) override { return take(metrics_, std::move(p)); }
  sk::common::Status InsertSpan(sk::storage::Span s) override { return take(spans_, std::move(s)); }
  // A fixed retention of seven days.
  int64_t RetentionDays() override { return 7; }
  // Return the public fields that main fills in from the arguments before any receiver starts.
  sk::storage::LocalReceiverSignals GetLocalReceiverSignals() override { return signals; }
  sk::storage::IngestSecurity GetIngestSecurity() override { return security; }

  void Reset() {
    std::lock_guard lock(mu_);
    logs_.clear();
    metrics_.clear();
    spans_.clear();
  }

  // Writes the records under the lock, so a read never sees a half-finished insert.
  std::string Json() {
    std::lock_guard lock(mu_);
    sk::common::JsonWriter w;
    // Unix nanosecond times are written as decimal strings, not JSON numbers.
    auto nanos = [&](const char* key, sk::common::Time t) { w.Key(key).String(std::to_string(sk::common::UnixNanos(t))); };
    w.BeginObject().Key("logs").BeginArray();
    for (const auto& e : logs_) {
      w.BeginObject().Key("id").String(e.ID);
      nanos("timeUnixNano", e.Timestamp);
      w.Key("severity").String(e.Severity).Key("body").String(e.Body).Key("attributes").Map(e.Attributes);
      w.Key("resourceName").String(e.ResourceName).Key("traceId").String(e.TraceID).Key("spanId").String(e.SpanID);
      w.Key("collectorId").String(e.CollectorID).EndObject();
    }
    w.EndArray().Key("metrics").BeginArray();
    for (const auto& p : metrics_) {
      w.BeginObject().Key("name").String(p.Name).Key("labels").Map(p.Labels);
      nanos("timeUnixNano", p.Timestamp);
      w.Key("value").Double(p.Value).Key("type").String(p.Type).Key("collectorId").String(p.CollectorID).EndObject();
    }
    w.EndArray().Key("spans").BeginArray();
    for (const auto& s : spans_) {
      w.BeginObject().Key("traceId").String(s.TraceID).Key("spanId").String(s.SpanID);
      w.Key("parentSpanId").String(s.ParentSpanID).Key("name").String(s.Name).Key("serviceName").String(s.ServiceName);
      nanos("startTimeUnixNano", s.StartTime);
      nanos("endTimeUnixNano", s.EndTime);
      w.Key("durationNs").String(std::to_string(s.DurationNs)).Key("status").String(s.Status);
      w.Key("kind").String(s.Kind).Key("attributes").Map(s.Attributes).Key("collectorId").String(s.CollectorID);
      w.EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
  }

  // Atomic because the control thread sets it while receiver threads read it in take.
  std::atomic<bool> closed{false};
  sk::storage::LocalReceiverSignals signals;
  sk::storage::IngestSecurity security;

 private:
  template <typename T>
  sk::common::Status take(std::vector<T>& into, T rec) {
    // Checked before taking the lock; while closed, each insert fails with the store's closed
    // kind.
    if (closed) return sk::common::Fail(sk::storage::kErrStoreClosed);
    std::lock_guard lock(mu_);
    into.push_back(std::move(rec));
    return sk::common::Ok();
  }
  std::mutex mu_;
  std::vector<sk::storage::LogEntry> logs_;
  std::vector<sk::storage::MetricPoint> metrics_;
  std::vector<sk::storage::Span> spans_;
};

// Prints the message and returns 2, which main uses as its exit status; inside the server threads
// the return value is ignored.
int fail(const std::string& msg) {
  std::fprintf(stderr, "otlp_sink_server: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  MemoryStore store;
  std::string host = "127.0.0.1";
  sk::otlp::ReceiverOptions options;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i past the value it returns; a flag given last gets "" as its value.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host") {
      host = next();
    } else if (a == "--require-auth") {
      store.security.RequireAuth = true;
    } else if (a == "--token") {
      // Only the token's digest is kept.
      store.security.Token = sk::storage::TokenDigest(next());
    } else if (a == "--tls-cert") {
      store.security.TLSCertFile = next();
    } else if (a == "--tls-key") {
      store.security.TLSKeyFile = next();
    } else if (a == "--peer-ip") {
      options.peer_ip_override = next();
    } else if (a == "--disable") {
      std::string s = next();
      if (s == "logs") store.signals.Logs = false;
      if (s == "metrics") store.signals.Metrics = false;
      if (s == "traces") store.signals.Traces = false;
    } else {
      return fail("unknown argument " + a);
    }
  }
  // Port 0 lets the system choose, and the chosen port is read back from each listener.
  const std::string bind = sk::netutil::JoinHostPort(host, "0");

  // Listening first means all three ports are known before the ready line is printed.
  auto grpc_lis = sk::netutil::Listen(bind, false);
  auto http_lis = sk::netutil::Listen(bind, false);
  auto ctl_lis = sk::netutil::Listen("127.0.0.1:0", false);
  if (!grpc_lis || !http_lis || !ctl_lis) return fail("cannot listen");
  const int grpc_port = grpc_lis->port, http_port = http_lis->port, ctl_port = ctl_lis->port;

  // The store serves as both the telemetry sink and the settings view.
  auto grpc = sk::otlp::NewReceiver(bind, &store, &store, {}, {}, {}, options);
  auto http = sk::otlp::NewHTTPReceiver(bind, &store, &store, {}, {}, {}, options);
  auto control = sk::netutil::HttpServer::Create([&](const sk::netutil::HttpRequest& req, sk::netutil::ResponseWriter& w) {
    // /records answers any method; /reset and /closed require POST.
    if (req.path == "/records") {
      w.SetHeader("Content-Type", "application/json");
      (void)w.Write(200, store.Json());
    } else if (req.path == "/reset" && req.method == "POST") {
      store.Reset();
      (void)w.Write(204, "");
    } else if (req.path == "/closed" && req.method == "POST") {
      // Any body other than "1" opens the store again.
      store.closed = req.body == "1";
      (void)w.Write(204, "");
    } else {
      (void)w.Write(404, "not found\n");
    }
  });
  if (!control) return fail(control.error().message());

  // Each server blocks in its own thread on a listener moved into the lambda.
  std::thread grpc_thread([&, l = std::move(grpc_lis->listener)]() mutable {
    if (auto st = grpc->StartWithListener(std::move(l)); !st) fail("gRPC receiver: " + st.error().message());
  });
  std::thread http_thread([&, l = std::move(http_lis->listener)]() mutable {
    auto st = http->StartWithListener(std::move(l));
    // kErrServerClosed is how the HTTP receiver ends after Stop, so it is not reported.
    if (!st && !st.error().Is(sk::netutil::kErrServerClosed)) fail("HTTP receiver: " + st.error().message());
  });
  std::thread ctl_thread([&, l = std::move(ctl_lis->listener)]() mutable { (void)(*control)->Serve(std::move(l)); });

  // The listeners are already bound, so clients reading this line can connect right away.
  std::printf("{\"grpc\":%d,\"http\":%d,\"control\":%d}\n", grpc_port, http_port, ctl_port);
  std::fflush(stdout);

  char buf[256];
  // Loops until standard input reaches end of file or a read error occurs.
  while (read(0, buf, sizeof buf) > 0) {
  }
  // One shared five-second deadline covers all three stops.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  grpc->Stop(deadline);
  (void)http->Stop(deadline);
  (void)(*control)->Shutdown(deadline);
  // The threads return once their servers have stopped, so the joins come after the Stop calls.
  grpc_thread.join();
  http_thread.join();
  ctl_thread.join();
  return 0;
}
