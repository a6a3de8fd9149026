// The three OTLP export services: each turns one decoded export request into
// store records, queues every record with the store and publishes each queued
// record live through its broadcaster. Both receivers (gRPC and HTTP) end here.
//
// A service object holds only shared, read-only state; any number of `Export`
// calls may run on it at once.
//
// What one request may cost is bounded: its records take their size
// (request_size.h) from an ingest budget shared by all requests while they
// wait to be queued (budget.h), and its log lines quote at most the first 256
// bytes of a value.
// A span whose trace id or span id is empty or all zeros is rejected and
// reported in the partial success. A log record without a time takes its
// observed time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp/budget.h"
#include "otlp/request_size.h"
#include "storage/records.h"
#include "storage/store.h"

namespace skerrywick::otlp {

namespace collogs = ::opentelemetry::proto::collector::logs::v1;
namespace colmetrics = ::opentelemetry::proto::collector::metrics::v1;
namespace coltrace = ::opentelemetry::proto::collector::trace::v1;

// Live publication of one queued record. Runs on the ingesting thread right
// after the record was queued and must not block. An empty function is skipped.
using LogBroadcaster = std::function<void(const storage::LogEntry&)>;
using MetricsBroadcaster = std::function<void(const storage::MetricPoint&)>;
using TraceBroadcaster = std::function<void(const storage::Span&)>;

// The current receiver switches and ingestion security, read anew on each use.
// An empty function: every signal is accepted / no token check.
using SignalsFn = std::function<storage::LocalReceiverSignals()>;
using SecurityProvider = std::function<storage::IngestSecurity()>;

// Providers bound to a settings view; empty functions for a null view.
SignalsFn SignalsFrom(storage::SettingsView* settings);
SecurityProvider SecurityFrom(storage::SettingsView* settings);

// What a receiver is built with beyond its store and broadcasters; the
// start-up leaves every member at its default.
struct ReceiverOptions {
  // Tests only: when set, the token check sees every call as coming from this
  // IP address (with the connection's real port), so that a test connecting
  // over loopback can stand for a remote machine.
  std::string peer_ip_override;
  // The budget of decoded records waiting to be queued; null: the process-wide
  // one (ProcessIngestBudget).
  IngestBudget* budget = nullptr;
};

// What a protobuf request that cannot be decoded is told.
inline constexpr std::string_view kInvalidWireFormat = "cannot parse invalid wire-format data";

// Asked between records; true ends the export there (the receiver stops).
using CancelFn = std::function<bool()>;

// How a receiver runs one export.
struct ExportControl {
  CancelFn cancelled;
  // The request's share of the budget, taken before it was decoded
  // (ReserveBudget); null: the export takes it from the decoded request.
  Reservation* reservation = nullptr;
};

// Why a request was refused as a whole.
enum class Refusal {
  kNone,
  kBusy,       // the ingest budget is held by other requests: retry later
  kTooLarge,   // larger than the whole ingest budget: never accepted
  kCancelled,  // the receiver stopped it part-way; the rest was not queued
};

// Takes a request's size from `budget` (none: nothing to take). kNone when
// taken: `reservation` holds it. Otherwise kBusy or kTooLarge with the
// message, which is also logged with the signal's `title` ("Logs").
Refusal ReserveBudget(IngestBudget* budget, const RequestSize& size, std::string_view what, std::string_view title,
                      Reservation* reservation, std::string* message);

// What became of the records of one request.
struct ExportOutcome {
  std::string_view what;  // the records as the messages count them: "log records"
  int64_t inserted = 0;   // queued with the store
  int64_t failed = 0;     // refused by the store
  int64_t invalid = 0;    // rejected as invalid, not offered to the store
  std::string first_error;  // of the first refused or rejected record
  Refusal refusal = Refusal::kNone;
  std::string refusal_message;

  // Nothing of the request could be queued although it held records: the
  // caller answers with a retryable failure (gRPC UNAVAILABLE, HTTP 503).
  bool Unavailable() const { return failed > 0 && inserted == 0; }
  // The text of that retryable failure.
  std::string UnavailableMessage() const;
};

class LogsService {
 public:
  // `budget` null: no budget.
  LogsService(storage::TelemetrySink* db, LogBroadcaster broadcaster, SignalsFn signals,
              IngestBudget* budget = nullptr)
      : db_(db), broadcaster_(std::move(broadcaster)), signals_(std::move(signals)), budget_(budget) {}
  // Translates and queues every log record. When some records were refused or
  // rejected (and the request as a whole was neither refused nor unavailable),
  // `resp` carries the partial success (rejected count and message); otherwise
  // it stays empty.
  ExportOutcome Export(const collogs::ExportLogsServiceRequest& req, collogs::ExportLogsServiceResponse* resp,
                       const ExportControl& ctl = {}) const;

 private:
  storage::TelemetrySink* db_;
  LogBroadcaster broadcaster_;
  SignalsFn signals_;
  IngestBudget* budget_;
};

class MetricsService {
 public:
  MetricsService(storage::TelemetrySink* db, MetricsBroadcaster broadcaster, SignalsFn signals,
                 IngestBudget* budget = nullptr)
      : db_(db), broadcaster_(std::move(broadcaster)), signals_(std::move(signals)), budget_(budget) {}
  // One record per number data point of every gauge and sum; other metric
  // kinds are counted but yield no record.
  ExportOutcome Export(const colmetrics::ExportMetricsServiceRequest& req,
                       colmetrics::ExportMetricsServiceResponse* resp, const ExportControl& ctl = {}) const;

 private:
  storage::TelemetrySink* db_;
  MetricsBroadcaster broadcaster_;
  SignalsFn signals_;
  IngestBudget* budget_;
};

class TraceService {
 public:
  TraceService(storage::TelemetrySink* db, TraceBroadcaster broadcaster, SignalsFn signals,
               IngestBudget* budget = nullptr)
      : db_(db), broadcaster_(std::move(broadcaster)), signals_(std::move(signals)), budget_(budget) {}
  ExportOutcome Export(const coltrace::ExportTraceServiceRequest& req, coltrace::ExportTraceServiceResponse* resp,
                       const ExportControl& ctl = {}) const;

 private:
  storage::TelemetrySink* db_;
  TraceBroadcaster broadcaster_;
  SignalsFn signals_;
  IngestBudget* budget_;
};

// Counts used in log lines and by the HTTP receiver.
int64_t CountLogRecords(const collogs::ExportLogsServiceRequest& req);
int64_t CountMetrics(const colmetrics::ExportMetricsServiceRequest& req);
int64_t CountSpans(const coltrace::ExportTraceServiceRequest& req);

}  // namespace skerrywick::otlp
