// The ten detectors of the improvements engine. Every text a finding carries
// is fixed here; the figures come from the store's analysis queries.
#include "improvements/detectors.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "common/strings.h"
#include "improvements/engine.h"

namespace skerrywick::improvements {

using common::Cat;
using common::Quote;
using common::Result;

// Eight patterns written in lowercase with "%" wildcards, each passed unchanged to LogsMatching
// with its label. Two patterns share the "API key" label, so one scan can give two findings with
// that label; their IDs differ because each ID hashes its pattern.
const PIIPattern kPIIPatterns[8] = {
    {"%eyj%", "JWT token"},
    {"%password=%", "password assignment"},
    {"%password\":%", "password field"},
    {"%secret%", "secret reference"},
    {"%api_key%", "API key"},
    {"%apikey%", "API key"},
    {"%@%.%", "email address"},
    {"%-----begin%private%", "private key"},
};

// Rounds to a whole percent with no sign. Example: 0.256 becomes 25.6, printed as "26".
std::string pct(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100);
  return buf;
}

// Trims first, then counts `n` in bytes and backs the cut up so that no UTF-8 character is split.
// Example: "  héllo " with n = 2 trims to "héllo"; byte 2 is the second byte of "é", so the cut
// moves to 1 and the result is "h" followed by the marker, which adds three bytes beyond `n`.
std::string truncate(std::string_view text, std::size_t n) {
  std::string_view t = common::TrimSpace(text);
  if (t.size() <= n) return std::string(t);
  // Back up to the first byte of the character that the cut would split.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "\xE2\x80\xA6";
}

// Lowercases, keeps only a-z and 0-9, then strips the listed suffixes in this order, each at most
// once. Example: "req_duration_seconds_total" becomes "reqdurationsecondstotal", loses "total",
// then "seconds", and ends as "reqduration". A name made only of suffixes, such as "total", gives
// the empty key, which DuplicateMetricDetector skips.
std::string normalizeMetricName(std::string_view name) {
  std::string key;
  for (char c : common::AsciiLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  for (std::string_view suffix : {"total", "count", "sum", "seconds", "bytes", "milliseconds", "ms"}) {
    if (key.ends_with(suffix)) key.resize(key.size() - suffix.size());
  }
  return key;
}

// Folds the _sum, _count and _bucket series into their base name, but only when at least two names
// share that base, counting the base name itself. Example: ["lat_sum", "lat_count", "x_total"]
// gives ["lat", "x_total"], while a lone "foo_count" stays "foo_count" because "foo" counts only
// once. Output keeps first-appearance order with no repeats.
std::vector<std::string> metricFamilies(const std::vector<std::string>& names) {
  static constexpr std::string_view kParts[] = {"_sum", "_count", "_bucket"};
  auto family_of = [](std::string_view name) -> std::string_view {
    for (std::string_view part : kParts) {
      // The length test keeps a bare "_sum" from giving an empty base.
      if (name.size() > part.size() && name.ends_with(part)) return name.substr(0, name.size() - part.size());
    }
    return {};
  };
  // How many names each would-be family has (itself included).
  std::map<std::string, int, std::less<>> members;
  for (const auto& n : names) {
    ++members[n];
    if (auto f = family_of(n); !f.empty()) ++members[std::string(f)];
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& n : names) {
    std::string_view f = family_of(n);
    // `find` always succeeds here, because the first loop inserted every non-empty family.
    std::string family = !f.empty() && members.find(f)->second >= 2 ? std::string(f) : n;
    if (seen.insert(family).second) out.push_back(std::move(family));
  }
  return out;
}

// Only an enabled rule on the "log" source whose severity filter is exactly "ERROR" counts; the
// comparison is case-sensitive.
bool CoversErrors(const storage::AlertRule& rule) {
  return rule.Enabled && rule.Source == "log" && rule.SeverityFilter == "ERROR";
}

namespace {

// The parts that every finding of one detector shares.
struct Template {
  // The views point at the string literals passed by each detector's constructor, so they stay
  // valid for the program's whole run.
  std::string_view kind, impact, source, action, title, recommendation;
};

// The ID is "<kind>:<id>", so findings of different detectors cannot collide even when their ids
// match; rule-based findings always have AI set to false.
Finding Make(const Template& t, std::string id, std::string description, StringMap meta) {
  return Finding{.ID = Cat(t.kind, ":", id),
                 .Kind = std::string(t.kind),
                 .Impact = std::string(t.impact),
                 .Title = std::string(t.title),
                 .Description = std::move(description),
                 .Source = std::string(t.source),
                 .Meta = std::move(meta),
                 .Recommendation = std::string(t.recommendation),
                 .Action = std::string(t.action),
                 .AI = false};
}

// Returns a fraction, not a percent; every caller first checks its minimum count before dividing.
double Share(int64_t part, int64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

// A time in UTC to the second.
std::string SecondText(Time t) {
  // Floors to whole seconds first, so the text and the "lastSeen" meta value carry no sub-second
  // part.
  return common::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

class TemplateDetector : public Detector {
 public:
  explicit TemplateDetector(Template t) : t_(t) {}
  std::string_view Kind() const override { return t_.kind; }

 protected:
  // Each detector keeps its own copy of its template; the only part changed per finding is the
  // recommendation of RootClientSpansDetector, set on the finding itself.
  const Template t_;
};

class NoisyLogsDetector final : public TemplateDetector {
 public:
  NoisyLogsDetector()
      : TemplateDetector({"noisy_logs", "med", "logs", "add_drop_rule", "Noisy log line dominating volume",
                          "Add a drop or sampling rule for this repetitive line to cut log volume and cost."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    std::vector<Finding> out;
    auto vol = sc.q.LogVolume(sc.start, sc.end);
    if (!vol) return common::Fail(vol.error());
    // Below MinLogVolume the window is too small to judge, and no finding is made.
    if (vol->Total < sc.cfg.MinLogVolume) return out;
    auto top = sc.q.TopLogBodies(sc.start, sc.end, 5);
    if (!top) return common::Fail(top.error());
    // Up to five rows are read; `break` means that any row after the first one under the ratio is
    // never checked.
    for (const auto& row : *top) {
      // The two counts come from two reads; a body cannot be more than all.
      int64_t count = std::min(row.Count, vol->Total);
      double share = Share(count, vol->Total);
      if (share < sc.cfg.NoisyLogRatio) break;
      // The ID hashes the full body, while the description quotes at most 80 bytes and the meta
      // value at most 200.
      out.push_back(Make(t_, hashScope(row.Body),
                         Cat("A single log line accounts for ", pct(share), "% of log volume (", count, " of ",
                             vol->Total, " lines): ", Quote(truncate(row.Body, 80))),
                         {{"body", truncate(row.Body, 200)},
                          {"count", std::to_string(count)},
                          {"total", std::to_string(vol->Total)},
                          {"percent", pct(share)}}));
    }
    return out;
  }
};

class UselessLogsDetector final : public TemplateDetector {
 public:
  UselessLogsDetector()
      : TemplateDetector({"useless_logs", "low", "logs", "add_drop_rule", "Mostly low-signal DEBUG/TRACE logs",
                          "Raise the minimum log level in production or drop DEBUG/TRACE at the collector."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto vol = sc.q.LogVolume(sc.start, sc.end);
    if (!vol) return common::Fail(vol.error());
    // Example: Total 10,000 and DebugTotal 6,000 give 0.6; with UselessDebugRatio 0.5 the finding
    // reads "60% of log volume (6000 of 10000)".
    if (vol->Total < sc.cfg.MinLogVolume) return std::vector<Finding>{};
    double share = Share(vol->DebugTotal, vol->Total);
    if (share < sc.cfg.UselessDebugRatio) return std::vector<Finding>{};
    return std::vector<Finding>{
        Make(t_, "debug",
             Cat("DEBUG/TRACE logs make up ", pct(share), "% of log volume (", vol->DebugTotal, " of ", vol->Total,
                 "). These rarely carry production signal and inflate storage."),
             {{"debug", std::to_string(vol->DebugTotal)},
              {"total", std::to_string(vol->Total)},
              {"percent", pct(share)}})};
  }
};

class MissingTraceContextDetector final : public TemplateDetector {
 public:
  MissingTraceContextDetector()
      : TemplateDetector({"missing_trace_context", "high", "logs", "add_trace_context",
                          "Error logs missing trace context",
                          "Propagate trace context into your logger so error logs carry the active trace_id."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto vol = sc.q.LogVolume(sc.start, sc.end);
    if (!vol) return common::Fail(vol.error());
    // The minimum applies to the count of error logs, not to total volume, so a quiet service with
    // many errors can still be flagged.
    if (vol->ErrorTotal < sc.cfg.MinErrorLogs) return std::vector<Finding>{};
    double share = Share(vol->ErrorNoTrace, vol->ErrorTotal);
    if (share < sc.cfg.MissingTraceRatio) return std::vector<Finding>{};
    return std::vector<Finding>{
        Make(t_, "errors",
             Cat(pct(share), "% of ERROR/FATAL logs (", vol->ErrorNoTrace, " of ", vol->ErrorTotal,
                 ") have no trace_id, so they can't be correlated to a trace during debugging."),
             {{"errorsNoTrace", std::to_string(vol->ErrorNoTrace)},
              {"errorTotal", std::to_string(vol->ErrorTotal)},
              {"percent", pct(share)}})};
  }
};

class PIIDetector final : public TemplateDetector {
 public:
  PIIDetector()
      : TemplateDetector({"sensitive_data", "high", "logs", "redact", "Possible sensitive data in logs",
                          "Redact this field at the collector before storage, and stop logging it at the source."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    std::vector<Finding> out;
    for (const auto& p : kPIIPatterns) {
      // Runs one query per pattern, eight in all; the first failure fails the whole detector and
      // drops the findings already made.
      auto n = sc.q.LogsMatching(sc.start, sc.end, std::string(p.pattern));
      if (!n) return common::Fail(n.error());
      if (*n < sc.cfg.PIIMinMatches) continue;
      out.push_back(Make(t_, hashScope(p.pattern),
                         Cat(*n, " log line(s) look like they contain a ", p.label,
                             ". Logging secrets/PII is a compliance and security risk."),
                         {{"kind", std::string(p.label)}, {"count", std::to_string(*n)}}));
    }
    return out;
  }
};

class BrokenMetricDetector final : public TemplateDetector {
 public:
  BrokenMetricDetector()
      : TemplateDetector(
            {"broken_metric", "med", "metrics", "review", "Flatlined metric (always zero)",
             "Verify the metric is wired to a real source; a permanently-zero series is rarely intentional."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto stats = sc.q.MetricStats(sc.start, sc.end);
    if (!stats) return common::Fail(stats.error());
    std::vector<Finding> out;
    for (const auto& m : *stats) {
      // Metrics with no points in the window are skipped, so only a series that reported and never
      // left zero is flagged.
      if (m.Points <= 0 || m.NonZero != 0) continue;
      out.push_back(Make(t_, hashScope(m.Name),
                         Cat("Metric ", Quote(m.Name), " reported ", m.Points,
                             " datapoints in the window but every value was 0 \xE2\x80\x94 usually a broken "
                             "instrument or wiring bug."),
                         {{"metric", m.Name}, {"points", std::to_string(m.Points)}}));
    }
    return out;
  }
};

class StaleMetricDetector final : public TemplateDetector {
 public:
  StaleMetricDetector()
      : TemplateDetector({"stale_metric", "med", "metrics", "review", "Stale metric (no recent datapoints)",
                          "Check whether the exporting service is still running and emitting this metric."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto all = sc.q.AllMetricNames();
    if (!all) return common::Fail(all.error());
    const Time cutoff = sc.end - sc.cfg.MetricStaleAfter;
    std::vector<Finding> out;
    for (const auto& m : *all) {
      // Only a LastSeen strictly before the cutoff counts. Example: end 12:00:00 and
      // MetricStaleAfter one hour flag 10:59:59 but not 11:00:00.
      if (!(m.LastSeen < cutoff)) continue;
      std::string seen = SecondText(m.LastSeen);
      out.push_back(Make(t_, hashScope(m.Name),
                         Cat("Metric ", Quote(m.Name), " has received no datapoints since ", seen,
                             " \xE2\x80\x94 it may have stopped reporting."),
                         {{"metric", m.Name}, {"lastSeen", seen}}));
    }
    return out;
  }
};

class DuplicateMetricDetector final : public TemplateDetector {
 public:
  DuplicateMetricDetector()
      : TemplateDetector({"duplicate_metrics", "low", "metrics", "review", "Duplicate metrics under different names",
                          "Standardise on one metric name and drop or alias the others at the source."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto all = sc.q.AllMetricNames();
    if (!all) return common::Fail(all.error());
    std::vector<std::string> names;
    for (const auto& m : *all) names.push_back(m.Name);
    // A histogram's or summary's own series are one metric, not duplicates.
    std::vector<std::string> families = metricFamilies(names);
    std::vector<std::string> keys;  // in first-appearance order
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& f : families) {
      std::string key = normalizeMetricName(f);
      if (key.empty()) continue;
      auto& g = groups[key];
      // The map orders keys alphabetically, so this separate list keeps the order in which keys
      // were first seen and gives findings a stable order.
      if (g.empty()) keys.push_back(key);
      g.push_back(f);
    }
    std::vector<Finding> out;
    for (const auto& key : keys) {
      const auto& g = groups[key];
      // Example: "http_requests_total" and "httpRequestsCount" both reduce to "httprequests" and
      // give one finding that lists both names.
      if (g.size() < 2) continue;
      out.push_back(Make(t_, hashScope(key),
                         Cat("These metrics look like they track the same thing: ", common::Join(g, ", "),
                             ". Consolidating avoids double-counting and confusion."),
                         {{"metrics", common::Join(g, ",")}}));
    }
    return out;
  }
};

class HighCardinalityDetector final : public TemplateDetector {
 public:
  HighCardinalityDetector()
      : TemplateDetector(
            {"high_cardinality_label", "high", "metrics", "add_drop_rule", "High-cardinality metric label",
             "Drop or bucket this label; move unbounded identifiers (ids, paths) out of metric labels."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    // The threshold is passed to the query, so every row it returns becomes a finding with no
    // further check here.
    auto rows = sc.q.MetricLabelCardinality(sc.start, sc.end, sc.cfg.HighCardinalityDistinct);
    if (!rows) return common::Fail(rows.error());
    std::vector<Finding> out;
    for (const auto& r : *rows) {
      // The ID hashes metric and label joined by "|", so the same label on two metrics gives two
      // findings.
      out.push_back(Make(t_, hashScope(r.Metric + "|" + r.Label),
                         Cat("Label ", Quote(r.Label), " on metric ", Quote(r.Metric), " has ", r.Distinct,
                             " distinct values \xE2\x80\x94 high cardinality explodes time-series storage and "
                             "query cost."),
                         {{"metric", r.Metric}, {"label", r.Label}, {"distinct", std::to_string(r.Distinct)}}));
    }
    return out;
  }
};

class SuggestedAlertDetector final : public TemplateDetector {
 public:
  SuggestedAlertDetector()
      : TemplateDetector({"suggested_alert", "high", "traces", "create_alert", "Sustained error rate with no alert",
                          "Create an alert on ERROR severity so this is caught automatically next time."}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto rate = sc.q.SpanErrorRate(sc.start, sc.end);
    if (!rate) return common::Fail(rate.error());
    auto [total, errors] = *rate;
    // Too few spans in the window means no finding, and no alert rules are read.
    if (total < sc.cfg.MinSpansForAlert) return std::vector<Finding>{};
    double share = Share(errors, total);
    if (share < sc.cfg.SuggestedAlertErrorRate) return std::vector<Finding>{};
    auto rules = sc.q.GetAlertRules(true);
    if (!rules) return common::Fail(rules.error());
    // One covering rule is enough to suppress the finding, whatever the error rate.
    if (std::any_of(rules->begin(), rules->end(), CoversErrors)) return std::vector<Finding>{};
    return std::vector<Finding>{
        Make(t_, "error_rate",
             Cat("Span error rate is ", pct(share), "% (", errors, " of ", total,
                 ") over the window but no alert rule covers error conditions."),
             {{"errorRate", pct(share)}, {"errors", std::to_string(errors)}, {"total", std::to_string(total)}})};
  }
};

class RootClientSpansDetector final : public TemplateDetector {
 public:
  RootClientSpansDetector()
      : TemplateDetector({"root_client_spans", "med", "traces", "add_drop_rule",
                          "Background call traced as one-span traces", ""}) {}
  Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    auto groups = sc.q.RootClientSpanTraces(sc.start, sc.end, sc.cfg.RootClientSpanMinTraces);
    if (!groups) return common::Fail(groups.error());
    std::vector<Finding> out;
    for (const auto& g : *groups) {
      // Repeats the query's minimum and keeps ServiceTraces above zero, which the division below
      // needs.
      if (g.ServiceTraces <= 0 || g.Traces < sc.cfg.RootClientSpanMinTraces) continue;
      double share = Share(g.Traces, g.ServiceTraces);
      if (share < sc.cfg.RootClientSpanRatio) continue;
      // Names the database system when the span has one, and otherwise says "client".
      std::string word = g.DBSystem.empty() ? "client" : g.DBSystem;
      // The ID uses service and operation as they are, not hashed, so each pair gives its own
      // finding.
      Finding f = Make(t_, Cat(g.ServiceName, ":", g.Operation),
                       Cat(pct(share), "% of traces from ", g.ServiceName, " (", g.Traces, " of ", g.ServiceTraces,
                           ") are a single ", word, " span named ", Quote(g.Operation),
                           " with no parent. A background loop starts a new trace on every call, and those traces "
                           "fill the Traces list with no request in them."),
                       {{"service", g.ServiceName},
                        {"operation", g.Operation},
                        {"spanKind", g.Kind},
                        {"dbSystem", g.DBSystem},
                        {"traces", std::to_string(g.Traces)},
                        {"serviceTraces", std::to_string(g.ServiceTraces)},
                        {"percent", pct(share)}});
      // Set per finding, because the recommendation names the operation and the template's own is
      // empty.
      f.Recommendation = Cat(
          "Do not start a root span for the background call. Add a span filter in the SDK, or drop root spans named ",
          Quote(g.Operation), " at the collector.");
      out.push_back(std::move(f));
    }
    return out;
  }
};

}  // namespace

// Builds fresh detector instances on each call, in the order listed here.
Detectors DefaultDetectors() {
  return {
      std::make_shared<NoisyLogsDetector>(),
      std::make_shared<UselessLogsDetector>(),
      std::make_shared<MissingTraceContextDetector>(),
      std::make_shared<PIIDetector>(),
      std::make_shared<BrokenMetricDetector>(),
      std::make_shared<StaleMetricDetector>(),
      std::make_shared<DuplicateMetricDetector>(),
      std::make_shared<HighCardinalityDetector>(),
      std::make_shared<SuggestedAlertDetector>(),
      std::make_shared<RootClientSpansDetector>(),
  };
}

}  // namespace skerrywick::improvements
