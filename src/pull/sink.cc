/*
 * Stamps each metric point or log record with the source's name and the collector id "local",
 * inserts it through the telemetry store, and only then hands it to the matching broadcaster, so a
 * refused record is never published. The status writer keeps one mutex-guarded memory of the last
 * written status, error text and time, which every ok() and fail() goes through.
 */
#include "pull/sink.h"

#include <algorithm>

#include "common/strings.h"

namespace skerrywick::pull {

namespace {
constexpr const char* kSourceKey = "skerrywick.pull.source";
constexpr const char* kLocalCollector = "local";
}  // namespace

Sink::Sink(storage::TelemetrySink& telemetry, storage::PullSourceStore& sources, Broadcasters bc,
           storage::PullSource source, SinkOptions options)
    : telemetry_(telemetry),
      sources_(sources),
      bc_(std::move(bc)),
      source_(std::move(source)),
      options_(std::move(options)) {}

common::Status Sink::metric(const std::string& name, common::StringMap labels, double value, common::Time ts,
                            const std::string& type) {
  // Overwrites any label of the same key that came with the sample, so the source name always
  // wins.
  labels[kSourceKey] = source_.Name;
  storage::MetricPoint p{.Name = name,
                         .Labels = std::move(labels),
                         .Timestamp = ts,
                         .Value = value,
                         .Type = type,
                         .CollectorID = kLocalCollector};
  // With no broadcaster the point is moved into the store; otherwise it is kept whole so it can
  // still be published once the insert has succeeded.
  if (!bc_.Metric) return telemetry_.InsertMetric(std::move(p));
  // The store takes its own copy; the published point is the same record.
  if (auto st = telemetry_.InsertMetric(p); !st) return st;
  bc_.Metric(p);
  return {};
}

common::Status Sink::logLine(storage::LogEntry entry) {
  if (!entry.Attributes) entry.Attributes.emplace();
  (*entry.Attributes)[kSourceKey] = source_.Name;
  entry.CollectorID = kLocalCollector;
  if (!bc_.Log) return telemetry_.InsertLog(std::move(entry));
  if (auto st = telemetry_.InsertLog(entry); !st) return st;
  bc_.Log(entry);
  return {};
}

void Sink::ok() { writeStatus("running", "", now()); }

void Sink::fail(const common::Error& err) { fail(err.message()); }

// A failure passes no poll time, unlike ok(), which passes now.
void Sink::fail(const std::string& message) { writeStatus("errored", message, std::nullopt); }

void Sink::writeStatus(const std::string& status, const std::string& error_text, std::optional<common::Time> polled) {
  common::Time t = now();
  {
    std::lock_guard lock(status_mu_);
    // Example with the 30 s refresh: "running" written at t=0 and again at t=10 s is dropped; at
    // t=31 s it is written again; a switch to "errored" is written at once.
    bool changed = status != last_status_ || error_text != last_err_;
    bool stale = !last_write_ || t - *last_write_ >= options_.status_refresh;
    if (!changed && !stale) return;
    // The memory is updated before the store write, so a failed write is not retried until the
    // next change or refresh.
    last_status_ = status;
    last_err_ = error_text;
    last_write_ = t;
  }
  (void)sources_.SetPullSourceStatus(source_.ID, status, error_text, polled);
}

bool sleepOrDone(const common::Context& ctx, common::Duration span) {
  return ctx.WaitFor(std::max<common::Duration>(span, kMinPassInterval));
}

std::vector<std::string> probeDetail(std::vector<std::string> entries) {
  // Example: 25 entries keep the first 20 and gain one entry for the 5 more, 21 in all.
  if (entries.size() <= kMaxProbeDetail) return entries;
  std::size_t more = entries.size() - kMaxProbeDetail;
  entries.resize(kMaxProbeDetail);
  entries.push_back(probeMore(more));
  return entries;
}

std::string probeMore(std::size_t more) { return common::Cat("\xE2\x80\xA6 and ", more, " more"); }

}  // namespace skerrywick::pull
