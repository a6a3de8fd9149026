// Collector records, registrations and per-collector statistics.
#include <thread>

#include "common/strings.h"
#include "records_fixture.h"
#include "storage/collectors.h"

namespace skerrywick::storage {
namespace {

using testutil::At;
using testutil::StoreTest;

using CollectorsTest = StoreTest;

// A new collector gets a generated 36-character ID, its name trimmed, status stopped, an empty
// last error, and equal creation and update times.
TEST_F(CollectorsTest, CreateReadUpdate) {
  auto created = db().CreateCollector("  edge box ", "push", nlohmann::json::object());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->ID.size(), 36u);
  EXPECT_EQ(created->Name, "edge box");
  EXPECT_EQ(created->Kind, "push");
  EXPECT_EQ(created->Status, "stopped");
  EXPECT_EQ(created->LastError, "");
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  const nlohmann::json defaults = {
      {"autoStart", false}, {"grpcEndpoint", "localhost:4319"}, {"httpEndpoint", "localhost:4320"}};
  // An empty object config is filled with the push kind's defaults.
  EXPECT_EQ(created->Config, defaults);
  // Stored as compact JSON with the keys in order.
  EXPECT_EQ(Text("SELECT CAST(config AS VARCHAR) FROM collectors WHERE id = ?", {created->ID}),
            R"({"autoStart":false,"grpcEndpoint":"localhost:4319","httpEndpoint":"localhost:4320"})");

  // Reading the collector back returns the same config and creation time.
  auto got = db().GetCollector(created->ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Config, defaults);
  EXPECT_EQ(got->CreatedAt, created->CreatedAt);

  // The new configuration replaces the old one whole: a field left out
  // takes its default again, not its old value.
  auto custom = db().UpdateCollectorConfig(created->ID, "renamed",
                                           {{"grpcEndpoint", "0.0.0.0:5317"}, {"autoStart", true}});
  ASSERT_TRUE(custom) << custom.error().message();
  // The name is trimmed again, and the kind stays push because the update takes no kind.
  auto updated = db().UpdateCollectorConfig(created->ID, " again ", {{"httpEndpoint", "h:1"}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Name, "again");
  EXPECT_EQ(updated->Kind, "push");
  EXPECT_EQ(updated->Config,
            nlohmann::json({{"autoStart", false}, {"grpcEndpoint", "localhost:4319"}, {"httpEndpoint", "h:1"}}));
  // This uses GE rather than GT because two quick writes may land on the same clock reading.
  EXPECT_GE(updated->UpdatedAt, created->UpdatedAt);
  // A fresh read returns the replaced config.
  EXPECT_EQ(db().GetCollector(created->ID)->Config, updated->Config);

  // Empty and whitespace-only names are both blank; create and update refuse them with the same
  // message.
  for (const char* name : {"", " \t\n"}) {
    auto bad = db().CreateCollector(name, "push", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(kErrInvalidCollector));
    EXPECT_EQ(bad.error().message(), "invalid collector: name must not be blank");
    auto bad_update = db().UpdateCollectorConfig(created->ID, name, nullptr);
    ASSERT_FALSE(bad_update);
    EXPECT_EQ(bad_update.error().message(), "invalid collector: name must not be blank");
  }
  // Kinds match case-sensitively, so Push is not push.
  auto unknown = db().CreateCollector("x", "Push", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrInvalidCollector));
  // An unknown ID is a not-found error that quotes the ID.
  auto missing = db().UpdateCollectorConfig("no-such-id", "x", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrCollectorNotFound));
  EXPECT_EQ(missing.error().message(), R"(collector not found: "no-such-id")");
  // Only the first collector exists, so none of the refused calls wrote a row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM collectors"), 1);
}

// Rows are inserted out of order with hand-set timestamps; c is oldest, and a and b tie.
TEST_F(CollectorsTest, ListOrderAndStatus) {
  Exec("INSERT INTO collectors (id, name, kind, config, status, created_at, updated_at) VALUES "
       "('b', 'B', 'push', '{}', 'stopped', TIMESTAMP '2026-01-01 00:00:01', TIMESTAMP '2026-01-01 00:00:01'), "
       "('a', 'A', 'push', '{}', 'stopped', TIMESTAMP '2026-01-01 00:00:01', TIMESTAMP '2026-01-01 00:00:01'), "
       "('c', 'C', 'push', '{}', 'stopped', TIMESTAMP '2026-01-01 00:00:00', TIMESTAMP '2026-01-01 00:00:00')");
  auto list = db().ListCollectors();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.ID);
  // List order follows creation time, and the tie between a and b falls in their ID and name
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // last_error was left out of the insert, so it is NULL.
  EXPECT_EQ((*list)[0].LastError, "") << "a NULL last error reads as empty";

  // Setting a status also stores the error text and moves UpdatedAt past the inserted time.
  ASSERT_TRUE(db().SetCollectorStatus("a", "errored", "collector crashed: exit status 1"));
  auto a = db().GetCollector("a");
  EXPECT_EQ(a->Status, "errored");
  EXPECT_EQ(a->LastError, "collector crashed: exit status 1");
  EXPECT_GT(a->UpdatedAt, At("2026-01-01T00:00:01Z"));
  // An unknown ID is refused with the not-found code.
  auto gone = db().SetCollectorStatus("zzz", "running", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrCollectorNotFound));

}

// After an unclean end no process of the earlier run is supervised, so no
// collector may be shown starting or running.
TEST_F(CollectorsTest, StaleStatusesReset) {
  // Each collector's ID, name and status are the same word, and each starts with last error e.
  for (const char* s : {"running", "starting", "errored", "stopped"}) {
    Exec("INSERT INTO collectors (id, name, kind, config, status, last_error) VALUES (?, ?, 'push', '{}', ?, 'e')",
         {std::string(s), std::string(s), std::string(s)});
  }
  auto reset = db().ResetStaleCollectorStatuses();
  ASSERT_TRUE(reset) << reset.error().message();
  // Only running and starting are stale: they become stopped with the error cleared, giving a
  // count of 2. errored and stopped keep their status and error.
  EXPECT_EQ(*reset, 2);
  EXPECT_EQ(db().GetCollector("running")->Status, "stopped");
  EXPECT_EQ(db().GetCollector("running")->LastError, "");
  EXPECT_EQ(db().GetCollector("starting")->Status, "stopped");
  EXPECT_EQ(db().GetCollector("errored")->Status, "errored");
  EXPECT_EQ(db().GetCollector("errored")->LastError, "e");
}

TEST_F(CollectorsTest, Registrations) {
  // The ID is trimmed, and the first registration sets RegisteredAt and LastHeartbeat to one
  // instant.
  auto first = db().RegisterCollector(" edge-1 ", "Edge", "otel", "10.0.0.5:4317");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->CollectorID, "edge-1");
  EXPECT_EQ(first->RegisteredAt, first->LastHeartbeat);
  // Sleeping 2 ms lets the next timestamps compare strictly greater.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Registering again keeps RegisteredAt, moves the heartbeat, and overwrites name, kind and
  // endpoint even with empty strings.
  auto again = db().RegisterCollector("edge-1", "Edge 2", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RegisteredAt, first->RegisteredAt);
  EXPECT_GT(again->LastHeartbeat, first->LastHeartbeat);
  EXPECT_EQ(again->Name, "Edge 2");
  EXPECT_EQ(again->Kind, "");
  EXPECT_EQ(again->Endpoint, "");

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Heartbeat trims the ID too and advances LastHeartbeat.
  auto beat = db().HeartbeatCollector(" edge-1");
  ASSERT_TRUE(beat);
  EXPECT_GT(beat->LastHeartbeat, again->LastHeartbeat);
  // An unregistered ID is not found, and the message quotes it trimmed.
  auto none = db().HeartbeatCollector(" ghost ");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrCollectorNotFound));
  EXPECT_EQ(none.error().message(), R"(collector not found: "ghost")");
  EXPECT_FALSE(db().GetRegistration("ghost"));  // a heartbeat creates nothing

  // A blank registration ID gets its own message, distinct from the one for a blank collector
  // name.
  auto blank = db().RegisterCollector("  ", "n", "k", "e");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid collector: registration collectorId must not be blank");

  ASSERT_TRUE(db().RegisterCollector("Zeta", "", "", ""));
  ASSERT_TRUE(db().RegisterCollector("alpha", "", "", ""));
  auto list = db().ListRegistrations();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.CollectorID);
  // Registrations list in byte order, so upper-case Zeta precedes alpha.
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "alpha", "edge-1"}));

  // A sighting leaves what the collector registered as it is.
  ASSERT_TRUE(db().SightCollector("edge-1", common::Now()));
  EXPECT_EQ(db().GetRegistration("edge-1")->Name, "Edge 2");
}

// This creates a collector that is also registered under its ID, plus a registration with no
// collector.
TEST_F(CollectorsTest, Deletes) {
  auto c = db().CreateCollector("c", "push", nullptr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(db().RegisterCollector(c->ID, "c", "push", ""));
  ASSERT_TRUE(db().RegisterCollector("only-registered", "", "", ""));

  // Deleting by the trimmed ID removes both the collector and its registration.
  ASSERT_TRUE(db().DeleteCollector(" " + c->ID + " "));  // trimmed
  EXPECT_FALSE(db().GetCollector(c->ID));
  EXPECT_FALSE(db().GetRegistration(c->ID));
  // A bare registration can be deleted too.
  ASSERT_TRUE(db().DeleteCollector("only-registered"));

  // A second delete finds nothing and reports not found.
  auto gone = db().DeleteCollector("only-registered");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrCollectorNotFound));
  EXPECT_EQ(gone.error().message(), R"(collector not found: "only-registered")");
  // local with any padding, and blank IDs, all get the built-in-collector refusal rather than
  // not-found.
  for (const char* id : {"local", " local ", "", "  "}) {
    auto refused = db().DeleteCollector(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().Is(kErrInvalidCollector));
    EXPECT_EQ(refused.error().message(), "invalid collector: the built-in local collector cannot be deleted");
  }
  // The deleted collector is gone for status updates as well.
  auto status = db().SetCollectorStatus(c->ID, "running", "");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCollectorNotFound));
}

TEST_F(CollectorsTest, StatisticsAndServices) {
  const Time since = At("2026-03-01T10:00:00Z");
  const Time t1 = At("2026-03-01T10:05:00Z");
  const Time t2 = At("2026-03-01T10:06:00Z");
  const Time old = At("2026-03-01T09:00:00Z");
  // Inserts a log stamped `at`, with the service as its resource name, attributed to the
  // collector.
  auto log = [&](const std::string& collector, const std::string& service, const std::string& severity, Time at) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = at, .Severity = severity, .Body = "b", .ResourceName = service,
                                        .CollectorID = collector}));
  };
  auto span = [&](const std::string& collector, const std::string& service, const std::string& status, Time at) {
    // The counter is static, so it survives across calls and the span IDs s1, s2 and so on never
    // repeat within the shared trace t.
    static int n = 0;
    ASSERT_TRUE(db().InsertSpan(Span{.TraceID = "t", .SpanID = "s" + std::to_string(++n), .Name = "op",
                                     .ServiceName = service, .StartTime = at, .EndTime = at, .Status = status,
                                     .CollectorID = collector}));
  };
  log("edge", "api", "ERROR", t1);
  // LogVolume, by contrast, counts severities in any case.
  log("edge", "api", "error", t1);  // only the upper-case forms count
  log("edge", "api", "FATAL", t2);
  log("edge", "", "INFO", t1);
  log("edge", "api", "ERROR", old);  // before the window
  span("edge", "api", "ERROR", t2);
  span("edge", "db", "OK", t1);
  // Metric points carry no service, so metrics-only reports no sources.
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "m", .Timestamp = t1, .Value = 1, .CollectorID = "metrics-only"}));
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "m", .Timestamp = t2, .Value = 1, .CollectorID = "metrics-only"}));
  span("spans-only", "svc", "UNSET", t1);
  Flush();

  auto stats = db().CollectorStats(since);
  ASSERT_TRUE(stats) << stats.error().message();
  // Rows sort by collector ID: edge, metrics-only, spans-only. For edge, the logs at t1, t1, t2
  // and t1 give 4, and the 09:00 log falls before since.
  ASSERT_EQ(stats->size(), 3u);
  const storage::CollectorStats& edge = (*stats)[0];
  EXPECT_EQ(edge.CollectorID, "edge");
  EXPECT_EQ(edge.LogCount, 4);
  EXPECT_EQ(edge.MetricCount, 0);
  EXPECT_EQ(edge.SpanCount, 2);
  EXPECT_EQ(edge.ErrorCount, 3);   // ERROR + FATAL logs, one ERROR span
  EXPECT_EQ(edge.SourceCount, 4);  // "api" and "" in logs, "api" and "db" in spans
  // LastSeen is the latest timestamp over all of a collector's records, here the FATAL log and
  // ERROR span at t2.
  EXPECT_EQ(edge.LastSeen, t2);
  const storage::CollectorStats& metrics_only = (*stats)[1];
  EXPECT_EQ(metrics_only.CollectorID, "metrics-only");
  EXPECT_EQ(metrics_only.MetricCount, 2);
  EXPECT_EQ(metrics_only.SourceCount, 0);
  EXPECT_EQ(metrics_only.ErrorCount, 0);
  EXPECT_EQ(metrics_only.LastSeen, t2);
  // UNSET is not an error status, and this collector's only record is at t1.
  EXPECT_EQ((*stats)[2].CollectorID, "spans-only");
  EXPECT_EQ((*stats)[2].LastSeen, t1);

  // Services are log resource names and span service names per collector. metrics-only has none
  // and so no rows, and the empty service is a row of its own.
  auto services = db().CollectorServices(since);
  ASSERT_TRUE(services) << services.error().message();
  std::vector<std::string> rows;
  for (const auto& s : *services) {
    rows.push_back(common::Cat(s.CollectorID, "/", s.Service, " logs=", s.LogCount, " spans=", s.SpanCount,
                               " errors=", s.ErrorCount, " last=", common::FormatRFC3339(s.LastSeen)));
  }
  // For edge/api, the ERROR, error and FATAL logs give logs=3. The errors are ERROR, FATAL and the
  // ERROR span, giving 3, and last is t2.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "edge/ logs=1 spans=0 errors=0 last=2026-03-01T10:05:00Z",
                      "edge/api logs=3 spans=1 errors=3 last=2026-03-01T10:06:00Z",
                      "edge/db logs=0 spans=1 errors=0 last=2026-03-01T10:05:00Z",
                      "spans-only/svc logs=0 spans=1 errors=0 last=2026-03-01T10:05:00Z",
                  }));
}

TEST(CollectorStatsRate, PerSecondOverTheWindow) {
  // Rate divides logs plus spans by the window's seconds: 3600 / 3600 = 1.0, so the 900 errors are
  // not added in.
  storage::CollectorStats s{.LogCount = 1800, .SpanCount = 1800, .ErrorCount = 900};
  EXPECT_DOUBLE_EQ(s.Rate(std::chrono::hours(1)), 1.0);
  // A zero or negative window yields 0 instead of dividing.
  EXPECT_EQ(s.Rate(std::chrono::seconds(0)), 0);
  EXPECT_EQ(s.Rate(std::chrono::seconds(-5)), 0);
}

}  // namespace
}  // namespace skerrywick::storage
