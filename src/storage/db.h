// The store handle.
//
// One `DB` per process owns the DuckDB database file "skerrywick.db": a read
// connection (reads are served one at a time) and the batching writer, whose
// own connection runs every write in one queue order. Telemetry inserts are
// queued and appended in batches; every other write is a statement that runs
// on the writer while its caller waits (`execWrite`).
//
// After `Close` has begun every method returns an error recognised as
// `kErrStoreClosed` instead of touching the database.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/duck.h"
#include "storage/records.h"
#include "storage/settings.h"
#include "storage/store.h"

namespace skerrywick::storage {

class Writer;  // writer.h

// What the path resolution reads from its surroundings.
struct PathEnv {
  std::string os;  // "linux", "darwin", ...
  std::function<Result<std::string>()> home_dir;
  std::function<std::optional<std::string>(const char*)> lookup_env;
};

// The file name inside the data folder.
inline constexpr const char* kDBFileName = "skerrywick.db";

// Resolves the database path: SKERRYWICK_DB_PATH (the file itself), else
// DATA_DIR/skerrywick.db, else the per-user default folder of the OS.
Result<std::string> ResolveDBPath();
Result<std::string> ResolveDBPathWith(const PathEnv& env);
// Resolves the path and creates its folder (mode 0755, with parents).
Result<std::string> EnsureDBPath();

enum class OverflowPolicy { kBlock = 0, kDrop = 1 };

inline constexpr int64_t kDefaultQueueSize = 8192;
inline constexpr int64_t kDefaultBatchSize = 512;
inline constexpr std::chrono::milliseconds kDefaultFlushInterval{200};

struct WriterConfig {
  int64_t QueueSize = kDefaultQueueSize;
  int64_t BatchSize = kDefaultBatchSize;
  std::chrono::milliseconds FlushInterval = kDefaultFlushInterval;
  OverflowPolicy Overflow = OverflowPolicy::kBlock;
};

// The windows of DB::StreamLogs.
inline constexpr int64_t kStreamWindowRows = 5000;
inline constexpr int64_t kStreamWindowBytes = 4 << 20;

class DB final : public TelemetrySink,
                 public SettingsView,
                 public SettingsStore,
                 public TelemetryQuerier,
                 public AlertStore,
                 public DashboardStore,
                 public StoreHealth,
                 public CollectorStore,
                 public PullSourceStore {
 public:
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  static Result<std::unique_ptr<DB>> NewWithWriterConfig(const std::string& path, WriterConfig cfg);
  ~DB() override;

  // Final checkpoint through the writer, stops the writer, closes the
  // database. Returns the final checkpoint's error (or the writer's), after
  // closing all the same. Runs once; later calls do nothing and succeed.
  Status Close();
  // The writer met an error that left the database unusable (writer.h).
  bool Failed() override;

  // ---- writer (writer.h) ----
  WriterStats GetWriterStats() override;
  // Waits until everything queued has been appended, or `timeout` passed.
  Status FlushWrites(std::chrono::milliseconds timeout);
  // The write path of every store operation other than telemetry inserts:
  // runs `sql` on the writer in queue order and returns the rows affected.
  Result<int64_t> execWrite(std::string_view sql, std::vector<duck::Value> args = {});

  // ---- telemetry (telemetry.cc) ----
  Status InsertLog(LogEntry entry) override;
  Status InsertMetric(MetricPoint point) override;
  Status InsertSpan(Span span) override;
  Result<QueryLogsResult> QueryLogs(const QueryLogsParams& p) override;
  // Reads the records in windows of consecutive times (kStreamWindowRows
  // records or kStreamWindowBytes of text at most, one record more when a
  // single one is larger), each a short read of its own: the other reads go on
  // while a slow consumer takes its time, and no more than a window is held.
  Status StreamLogs(const QueryLogsParams& p, const std::function<Status(int64_t total)>& total,
                    const std::function<Status(LogEntry& entry)>& row) override;
  Result<std::optional<std::vector<std::string>>> GetLogServiceNames() override;
  Result<std::vector<MetricInfo>> GetMetricNames() override;
  Result<std::vector<MetricSeries>> QueryMetrics(const QueryMetricsParams& p) override;
  Result<std::vector<TraceSummary>> QueryTraces(const QueryTracesParams& p) override;
  Result<std::vector<Span>> GetTrace(const std::string& trace_id) override;

  // ---- retention (retention.cc) ----
  Result<DeletedCounts> DeleteOldDataByHours(int64_t hours, DeletedCounts* counts = nullptr) override;
  Result<DeletedCounts> EnforceRetentionHours(int64_t hours, DeletedCounts* counts = nullptr);

  // ---- settings (settings.cc) ----
  Result<Setting> GetSetting(const std::string& key) override;
  Result<std::vector<Setting>> AllSettings() override;
  Result<Setting> SetSetting(const std::string& key, const std::string& value) override;
  Result<std::vector<Setting>> SetSettings(const std::map<std::string, std::string>& values) override;
  int64_t RetentionDays() override;
  LocalReceiverSignals GetLocalReceiverSignals() override;
  IngestSecurity GetIngestSecurity() override;
  // Rewrites a secret setting stored in the clear by an older build as its
  // digest. Called once by the opening, after the writer has started.
  Status digestStoredSecrets();
  // The stored rows of the settings table (shared, never changed once made).
  using StoredSettings = std::shared_ptr<const std::map<std::string, StoredSetting, std::less<>>>;
  Result<StoredSettings> storedSettings();
  // Drops the copy of the stored rows; called after every settings write.
  void settingsChanged();

  // ---- alert rules and fired alerts (alerts.cc) ----
  Result<AlertRule> InsertAlertRule(AlertRule rule) override;
  Status UpdateAlertRule(const AlertRule& rule) override;
  Status DeleteAlertRule(const std::string& id) override;
  Result<std::vector<AlertRule>> GetAlertRules(bool enabled_only) override;
  Result<AlertRule> GetAlertRule(const std::string& id) override;
  Status SeedDefaultRules() override;
  Status InsertFiredAlert(FiredAlert alert) override;
  Result<QueryFiredAlertsResult> QueryFiredAlerts(const QueryFiredAlertsParams& p) override;
  Status AcknowledgeAlert(const std::string& id) override;
  Result<int64_t> AcknowledgeAllAlerts() override;
  Result<int64_t> GetUnacknowledgedCount() override;
  Result<std::optional<Time>> GetLastFiredTime(const std::string& rule_id) override;
  Result<int64_t> CountLogsBySeverityInWindow(const std::string& severity, const std::string& keyword,
                                              const std::string& service, Time window_start, Time now) override;
  Result<std::optional<double>> GetLatestMetricValue(const std::string& name, Time now) override;

  // ---- dashboard views (dashboard.cc) ----
  Result<VolumeOverTime> DashboardVolume(const DashboardWindow& w) override;
  Result<ServicesHealth> DashboardServices(const DashboardWindow& w) override;
  Result<storage::DashboardSummary> DashboardSummary(const DashboardWindow& w, ImprovementsStat stat) override;

  // ---- collectors and registrations (collectors.cc) ----
  Result<Collector> CreateCollector(const std::string& name, const std::string& kind,
                                    const nlohmann::json& config) override;
  Result<std::vector<Collector>> ListCollectors() override;
  Result<Collector> GetCollector(const std::string& id) override;
  Result<Collector> UpdateCollectorConfig(const std::string& id, const std::string& name,
                                          const nlohmann::json& config) override;
  Status SetCollectorStatus(const std::string& id, const std::string& status,
                            const std::string& last_error) override;
  Status DeleteCollector(const std::string& id) override;
  Result<CollectorRegistration> RegisterCollector(const std::string& collector_id, const std::string& name,
                                                  const std::string& kind, const std::string& endpoint) override;
  Result<CollectorRegistration> HeartbeatCollector(const std::string& collector_id) override;
  Result<CollectorRegistration> GetRegistration(const std::string& collector_id) override;
  Result<std::vector<CollectorRegistration>> ListRegistrations() override;
  Result<std::vector<storage::CollectorStats>> CollectorStats(Time since) override;
  Result<std::vector<CollectorService>> CollectorServices(Time since) override;
  // At start-up, before any collector is started: statuses that an unclean
  // end left "running" or "starting" become "stopped" (no process of an
  // earlier run is supervised any more). Returns how many changed.
  Result<int64_t> ResetStaleCollectorStatuses();

  // ---- pull sources (pull_sources.cc) ----
  Result<PullSource> CreatePullSource(const std::string& name, const std::string& type, const ConfigMap& config,
                                      bool enabled) override;
  Result<PullSource> UpdatePullSource(const std::string& id, const std::string& name, const ConfigMap& config,
                                      bool enabled) override;
  Status SetPullSourceStatus(const std::string& id, const std::string& status, const std::string& last_error,
                             std::optional<Time> last_poll) override;
  Status DeletePullSource(const std::string& id) override;
  Result<std::vector<PullSource>> ListPullSources() override;
  Result<PullSource> GetPullSource(const std::string& id) override;

  // ---- collector sightings (sightings.cc) ----
  Status SightCollector(const std::string& collector_id, Time at);
  void forgetCollector(const std::string& collector_id);

  // ---- read path ----
  // Runs one read on the read connection; `fn` consumes the whole result
  // before the connection is released. Fails with kErrStoreClosed after Close.
  Status withRead(const std::function<Status(duck::Connection&)>& fn);

  bool closed() const { return closed_.load(); }
  // The writer (tests reach its seams through it); null never after New.
  Writer* writer() const { return writer_.get(); }

 private:
  DB() = default;
  void noteCollectorSeen(const std::string& collector_id);
  bool shouldWriteSighting(const std::string& id, Time now);

  duck::Database db_;
  std::mutex read_mu_;
  duck::Connection read_conn_;
  std::unique_ptr<Writer> writer_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;

  std::mutex settings_mu_;
  StoredSettings settings_cache_;
  uint64_t settings_generation_ = 0;

  std::mutex sightings_mu_;
  std::map<std::string, Time> sightings_;
};

}  // namespace skerrywick::storage
