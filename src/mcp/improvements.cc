/*
 * Decodes the backend's improvements JSON into the bridge's report types, filters it and
 * re-encodes the result for an MCP reply. DecodeImprovementsReport checks the top-level shape,
 * then runs the field readers through All, which stops at the first error. Findings and health
 * rows go through DecodeList with their own decoders. filterImprovements keeps the matching
 * findings and recounts them, and ImprovementsResultJson writes the keys in a fixed order through
 * OrderedJson.
 */
#include "mcp/improvements.h"

#include "common/strings.h"

namespace skerrywick::mcp {
namespace {

common::Status ReadTime(const Json& obj, const char* key, Rfc3339Time& out) {
  std::string text;
  auto it = obj.find(key);
  // An absent or null time leaves out as it was, so the caller's default stays.
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (auto read = ReadString(obj, key, text); !read) return read;
  auto parsed = ParseRfc3339(text);
  if (!parsed) return common::Fail(parsed.error().Wrap(common::Cat("value of ", common::Quote(key))));
  out = *parsed;
  return common::Ok();
}

// A nested value must be an object (or null, which leaves the fields zero).
common::Status CheckObject(const Json& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return common::Ok();
  return common::Fail(common::Cat(what, " is ", DescribeType(v), ", not an object"));
}

// Applies each reader in turn and stops at the first error.
template <typename... Reads>
common::Status All(Reads&&... reads) {
  common::Status status = common::Ok();
  ((status = status ? reads() : status), ...);
  return status;
}

common::Status DecodeFinding(const Json& v, improvementFinding& f) {
  // A null finding is accepted and keeps its default fields.
  if (auto ok = CheckObject(v, "a finding"); !ok || v.is_null()) return ok;
  auto status = All([&] { return ReadString(v, "id", f.ID); }, [&] { return ReadString(v, "kind", f.Kind); },
                    [&] { return ReadString(v, "impact", f.Impact); }, [&] { return ReadString(v, "title", f.Title); },
                    [&] { return ReadString(v, "description", f.Description); },
                    [&] { return ReadString(v, "source", f.Source); },
                    [&] { return ReadString(v, "recommendation", f.Recommendation); },
                    [&] { return ReadString(v, "action", f.Action); }, [&] { return ReadBool(v, "ai", f.AI); });
  if (!status) return status;
  auto meta = v.find("meta");
  if (meta == v.end() || meta->is_null()) return common::Ok();
  if (!meta->is_object()) return common::Fail(common::Cat(R"(value of "meta" is )", DescribeType(*meta), ", not an object"));
  for (auto it = meta->begin(); it != meta->end(); ++it) {
    // A null meta value is stored as an empty string, while a number or any other type fails the
    // whole finding.
    if (it->is_null()) {
      f.Meta[it.key()] = "";
    } else if (it->is_string()) {
      f.Meta[it.key()] = it->get<std::string>();
    } else {
      return common::Fail(common::Cat("meta value ", common::Quote(it.key()), " is ", DescribeType(*it), ", not a string"));
    }
  }
  return common::Ok();
}

common::Status DecodeHealth(const Json& v, improvementMetricHealth& h) {
  if (auto ok = CheckObject(v, "a metric health row"); !ok || v.is_null()) return ok;
  return All([&] { return ReadString(v, "metric", h.Metric); }, [&] { return ReadString(v, "state", h.State); },
             [&] { return ReadInt64(v, "points", h.Points); }, [&] { return ReadTime(v, "lastSeen", h.LastSeen); });
}

// Decodes a list under `key`; absent or null leaves `out` empty and unset.
template <typename T, typename Decode>
common::Status DecodeList(const Json& obj, const char* key, std::optional<std::vector<T>>& out, Decode decode) {
  auto it = obj.find(key);
  // Absent or null leaves out unset, but an empty array sets it to an empty list, so the caller
  // can tell "not sent" from "sent empty".
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (!it->is_array()) {
    return common::Fail(common::Cat("value of ", common::Quote(key), " is ", DescribeType(*it), ", not an array"));
  }
  out.emplace();
  for (const auto& item : *it) {
    T value;
    // On a bad item the error is returned with out already holding the items before it.
    if (auto ok = decode(item, value); !ok) return ok;
    out->push_back(std::move(value));
  }
  return common::Ok();
}

OrderedJson CountsJson(const improvementCounts& c) {
  OrderedJson j;
  j["total"] = c.Total;
  j["high"] = c.High;
  j["med"] = c.Med;
  j["low"] = c.Low;
  return j;
}

OrderedJson FindingJson(const improvementFinding& f) {
  OrderedJson j;
  j["id"] = f.ID;
  j["kind"] = f.Kind;
  j["impact"] = f.Impact;
  j["title"] = f.Title;
  j["description"] = f.Description;
  j["source"] = f.Source;
  if (!f.Meta.empty()) {
    OrderedJson meta = OrderedJson::object();
    for (const auto& [k, v] : f.Meta) meta[k] = v;
    j["meta"] = std::move(meta);
  }
  j["recommendation"] = f.Recommendation;
  j["action"] = f.Action;
  j["ai"] = f.AI;
  return j;
}

OrderedJson HealthJson(const improvementMetricHealth& h) {
  OrderedJson j;
  j["metric"] = h.Metric;
  j["state"] = h.State;
  j["points"] = h.Points;
  j["lastSeen"] = FormatRfc3339(h.LastSeen);
  return j;
}

}  // namespace

bool improvementsFilter::matches(const improvementFinding& f) const {
  // An empty filter field matches any value; a non-empty one needs an exact, case-sensitive match.
  return (impact.empty() || impact == f.Impact) && (source.empty() || source == f.Source) &&
         (kind.empty() || kind == f.Kind);
}

common::Result<improvementsReport> DecodeImprovementsReport(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return common::Fail(parsed.error());
  const Json& v = *parsed;
  improvementsReport report;
  // A body that is JSON null decodes to an empty report, not an error.
  if (v.is_null()) return report;
  if (auto ok = CheckObject(v, "the report"); !ok) return common::Fail(ok.error());
  std::optional<std::vector<improvementFinding>> findings;
  improvementCounts& counts = report.Counts;
  auto status = All(
      [&] { return ReadTime(v, "generatedAt", report.GeneratedAt); },
      [&] { return ReadInt64(v, "windowSecs", report.WindowSecs); },
      [&] { return DecodeList(v, "findings", findings, DecodeFinding); },
      [&] { return DecodeList(v, "metricHealth", report.MetricHealth, DecodeHealth); },
      [&] {
        auto it = v.find("counts");
        // An absent "counts" leaves zeros, and null passes CheckObject and also leaves zeros; any
        // other non-object fails.
        if (it == v.end()) return common::Ok();
        if (auto ok = CheckObject(*it, R"(value of "counts")"); !ok || it->is_null()) return ok;
        return All([&] { return ReadInt64(*it, "total", counts.Total); },
                   [&] { return ReadInt64(*it, "high", counts.High); }, [&] { return ReadInt64(*it, "med", counts.Med); },
                   [&] { return ReadInt64(*it, "low", counts.Low); });
      });
  if (!status) return common::Fail(status.error());
  // Findings are moved in only after every field has decoded.
  if (findings) report.Findings = std::move(*findings);
  return report;
}

ImprovementsResult filterImprovements(const improvementsReport& report, const improvementsFilter& filter,
                                      bool include_health) {
  ImprovementsResult result;
  result.GeneratedAt = report.GeneratedAt;
  result.WindowSecs = report.WindowSecs;
  for (const auto& f : report.Findings) {
    // Counts are recomputed from the kept findings, so they describe the filtered list and not the
    // backend's totals. Filtering for source "logs" among 5 findings with 2 matching gives a total
    // of 2.
    if (!filter.matches(f)) continue;
    result.Findings.push_back(f);
    ++result.Counts.Total;
    if (f.Impact == "high") ++result.Counts.High;
    if (f.Impact == "med") ++result.Counts.Med;
    if (f.Impact == "low") ++result.Counts.Low;
  }
  if (include_health) {
    // An absent health list becomes an empty one when requested, so the JSON then has an empty
    // "metricHealth" array. Without include_health the key is left out.
    result.MetricHealth = report.MetricHealth.value_or(std::vector<improvementMetricHealth>{});
  }
  return result;
}

OrderedJson ImprovementsResultJson(const ImprovementsResult& result) {
  OrderedJson j;
  j["generatedAt"] = FormatRfc3339(result.GeneratedAt);
  j["windowSecs"] = result.WindowSecs;
  // findings is set to an empty array first, so a filter with no matches still writes [] and not
  // null.
  j["findings"] = OrderedJson::array();
  for (const auto& f : result.Findings) j["findings"].push_back(FindingJson(f));
  j["counts"] = CountsJson(result.Counts);
  if (result.MetricHealth) {
    j["metricHealth"] = OrderedJson::array();
    for (const auto& h : *result.MetricHealth) j["metricHealth"].push_back(HealthJson(h));
  }
  return j;
}

}  // namespace skerrywick::mcp
