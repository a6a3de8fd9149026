// An in-memory stand-in for the store: takes records, answers the settings
// views, and can be told to refuse inserts.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "netutil/listener.h"
#include "otlp/grpc_receiver.h"
#include "otlp/http_receiver.h"
#include "storage/store.h"
#include "support/process.h"
#include "support/scoped.h"

namespace skerrywick::otlp::testing {

class FakeStore : public storage::TelemetrySink, public storage::SettingsView {
 public:
  // Inserts fail for records whose 0-based insert number n satisfies
  // refuse(n) as a full queue refuses them; `closed` refuses everything as a
  // closing store does. Both give the store's own errors.
  std::function<bool(int64_t)> refuse;
  std::atomic<bool> closed{false};
  // Runs before every insert, outside the lock (a slow store, say).
  std::function<void()> before_insert;

  common::Status InsertLog(storage::LogEntry e) override { return take(logs, std::move(e)); }
  common::Status InsertMetric(storage::MetricPoint p) override { return take(metrics, std::move(p)); }
  common::Status InsertSpan(storage::Span s) override { return take(spans, std::move(s)); }

  int64_t RetentionDays() override { return 7; }
  storage::LocalReceiverSignals GetLocalReceiverSignals() override {
    std::lock_guard lock(mu);
    return signals;
  }
  storage::IngestSecurity GetIngestSecurity() override {
    std::lock_guard lock(mu);
    security_reads++;
    return security;
  }

  void SetSignals(storage::LocalReceiverSignals s) {
    std::lock_guard lock(mu);
    signals = s;
  }
  void SetTLSFiles(std::string cert_file, std::string key_file) {
    std::lock_guard lock(mu);
    security.TLSCertFile = std::move(cert_file);
    security.TLSKeyFile = std::move(key_file);
  }
  void SetSecurity(storage::IngestSecurity s) {
    std::lock_guard lock(mu);
    security = std::move(s);
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }

  std::mutex mu;
  std::vector<storage::LogEntry> logs;
  std::vector<storage::MetricPoint> metrics;
  std::vector<storage::Span> spans;
  storage::LocalReceiverSignals signals;
  storage::IngestSecurity security;
  int security_reads = 0;

 private:
  template <typename T>
  common::Status take(std::vector<T>& into, T rec) {
    if (before_insert) before_insert();
    std::lock_guard lock(mu);
    int64_t n = inserts_++;
    if (closed) return common::Fail(storage::kErrStoreClosed);
    if (refuse && refuse(n)) return common::Fail(storage::kErrQueueFull);
    into.push_back(std::move(rec));
    return common::Ok();
  }
  int64_t inserts_ = 0;
};

using skerrywick::testing::LogCapture;

// A self-signed certificate for "localhost" and 127.0.0.1 made with the
// openssl command in a fresh temporary folder, removed with the object.
struct TestCert {
  std::unique_ptr<skerrywick::testing::TempDir> folder;
  std::string dir, cert_file, key_file, cert_pem;
};
TestCert MakeTestCert();

inline common::Status StopReceiver(Receiver& r) {
  r.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return common::Ok();
}
inline common::Status StopReceiver(HTTPReceiver& r) {
  return r.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// A receiver serving on its own thread until stopped or destroyed.
template <typename R>
struct Serving {
  std::unique_ptr<R> receiver;
  int port = 0;
  std::future<common::Status> result;
  std::thread thread;

  Serving(std::unique_ptr<R> r, netutil::ListenResult lis) : receiver(std::move(r)), port(lis.port) {
    std::packaged_task<common::Status(netutil::Listener)> task(
        [this](netutil::Listener l) { return receiver->StartWithListener(std::move(l)); });
    result = task.get_future();
    thread = std::thread(std::move(task), std::move(lis.listener));
  }
  ~Serving() { Stop(); }
  common::Status Stop() {
    if (!thread.joinable()) return common::Ok();
    common::Status st = StopReceiver(*receiver);
    thread.join();
    return st;
  }
};

}  // namespace skerrywick::otlp::testing
