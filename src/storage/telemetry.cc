// Placeholder definitions until the telemetry records land.
#include "storage/db.h"

namespace skerrywick::storage {

Status DB::InsertLog(LogEntry) { return common::Fail("not implemented"); }
Status DB::InsertMetric(MetricPoint) { return common::Fail("not implemented"); }
Status DB::InsertSpan(Span) { return common::Fail("not implemented"); }
Result<QueryLogsResult> DB::QueryLogs(const QueryLogsParams&) { return common::Fail("not implemented"); }
Result<std::optional<std::vector<std::string>>> DB::GetLogServiceNames() { return common::Fail("not implemented"); }
Result<std::vector<MetricInfo>> DB::GetMetricNames() { return common::Fail("not implemented"); }
Result<std::vector<MetricSeries>> DB::QueryMetrics(const QueryMetricsParams&) { return common::Fail("not implemented"); }
Result<std::vector<TraceSummary>> DB::QueryTraces(const QueryTracesParams&) { return common::Fail("not implemented"); }
Result<std::vector<Span>> DB::GetTrace(const std::string&) { return common::Fail("not implemented"); }

}  // namespace skerrywick::storage
