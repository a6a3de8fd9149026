// The per-runner outlet and the contract of the runners.
//
// A runner never touches the store itself: it hands records and outcomes to
// its `Sink`, which stamps each record with the source (the label or
// attribute "skerrywick.pull.source" and collector id "local"), queues it
// with the store, publishes it live, and writes the source's status back.
// Status writes are throttled: one when the status or error text changes,
// otherwise at most one every `status_refresh` (so `lastPoll` of a healthy
// source advances about every 30 seconds).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "storage/pull_sources.h"
#include "storage/records.h"
#include "storage/store.h"

namespace skerrywick::pull {

// Live publication of a record once it is queued; each may be empty.
struct Broadcasters {
  std::function<void(const storage::LogEntry&)> Log;
  std::function<void(const storage::MetricPoint&)> Metric;
};

inline constexpr std::chrono::seconds kStatusRefresh{30};
// The longest detail list of a probe before the rest is summarised.
inline constexpr std::size_t kMaxProbeDetail = 20;
// The shortest wait between two passes of a runner, whatever its interval
// says (a stored "1ns" must not spin).
inline constexpr std::chrono::milliseconds kMinPassInterval{100};

struct SinkOptions {
  std::chrono::nanoseconds status_refresh = kStatusRefresh;
  std::function<common::Time()> clock;  // empty: the system clock
};

class Sink {
 public:
  Sink(storage::TelemetrySink& telemetry, storage::PullSourceStore& sources, Broadcasters bc,
       storage::PullSource source, SinkOptions options = {});

  const storage::PullSource& source() const { return source_; }

  // Stores one point (labels gain "skerrywick.pull.source") and publishes it;
  // the store's refusal is returned and nothing is published.
  common::Status metric(const std::string& name, common::StringMap labels, double value, common::Time ts,
                        const std::string& type);
  // Stores one log record (attributes gain "skerrywick.pull.source") and
  // publishes it; the store's refusal is returned and nothing is published.
  common::Status logLine(storage::LogEntry entry);

  // A successful pass: "running", no error, last poll now.
  void ok();
  // A failed pass: "errored" with the error's text.
  void fail(const common::Error& err);
  void fail(const std::string& message);
  // Writes the status when it is due (see above); store errors are ignored.
  void writeStatus(const std::string& status, const std::string& error_text, std::optional<common::Time> polled);

 private:
  common::Time now() const { return options_.clock ? options_.clock() : common::Now(); }

  storage::TelemetrySink& telemetry_;
  storage::PullSourceStore& sources_;
  Broadcasters bc_;
  const storage::PullSource source_;
  const SinkOptions options_;

  std::mutex status_mu_;
  std::string last_status_;
  std::string last_err_;
  std::optional<common::Time> last_write_;
};

// One pull source at work.
class Runner {
 public:
  virtual ~Runner() = default;
  // Does the source's work pass after pass and returns only once `ctx` has
  // been cancelled; every outcome goes through the sink.
  virtual void Run(const common::Context& ctx) = 0;
};

// Waits `span` (at least kMinPassInterval) or until `ctx` is cancelled;
// true when the whole span passed.
bool sleepOrDone(const common::Context& ctx, common::Duration span);

// A probe's detail list: at most kMaxProbeDetail entries, then
// "… and %d more" for the rest.
std::vector<std::string> probeDetail(std::vector<std::string> entries);
// "… and <more> more".
std::string probeMore(std::size_t more);

}  // namespace skerrywick::pull
