/*
 * Implements the report's counting, ordering, JSON form, scope hashing and AI merge. The engine
 * fills Findings, then calls sortFindings and computeCounts. WriteJson writes a Report through the
 * overloads for its parts. MergeAIFindings copies a report and repeats the sort and count on the
 * copy, leaving the base untouched.
 */
#include "improvements/report.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "common/strings.h"

namespace skerrywick::improvements {

void Report::computeCounts() {
  // Total is set from the list size first, so a finding with an unknown impact counts only there.
  Counts = ImpactCounts{.Total = static_cast<int64_t>(Findings.size())};
  for (const auto& f : Findings) {
    if (f.Impact == "high") ++Counts.High;
    else if (f.Impact == "med") ++Counts.Med;
    else if (f.Impact == "low") ++Counts.Low;
  }
}

void WriteJson(common::JsonWriter& j, const Finding& f) {
  j.BeginObject();
  j.Key("id").String(f.ID);
  j.Key("kind").String(f.Kind);
  j.Key("impact").String(f.Impact);
  j.Key("title").String(f.Title);
  j.Key("description").String(f.Description);
  j.Key("source").String(f.Source);
  if (f.Meta && !f.Meta->empty()) j.Key("meta").Map(*f.Meta);
  j.Key("recommendation").String(f.Recommendation);
  j.Key("action").String(f.Action);
  j.Key("ai").Bool(f.AI);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const std::vector<Finding>& list) {
  j.BeginArray();
  for (const auto& f : list) WriteJson(j, f);
  j.EndArray();
}

void WriteJson(common::JsonWriter& j, const MetricHealth& h) {
  j.BeginObject();
  j.Key("metric").String(h.Metric);
  j.Key("state").String(h.State);
  j.Key("points").Int(h.Points);
  j.Key("lastSeen").TimeValue(h.LastSeen);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const std::vector<MetricHealth>& list) {
  j.BeginArray();
  for (const auto& h : list) WriteJson(j, h);
  j.EndArray();
}

void WriteJson(common::JsonWriter& j, const ImpactCounts& c) {
  j.BeginObject();
  j.Key("total").Int(c.Total);
  j.Key("high").Int(c.High);
  j.Key("med").Int(c.Med);
  j.Key("low").Int(c.Low);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const Report& r) {
  j.BeginObject();
  j.Key("generatedAt");
  // The empty report has no GeneratedAt, and the zero-time string keeps the key present.
  if (r.GeneratedAt) j.TimeValue(*r.GeneratedAt);
  else j.String("0001-01-01T00:00:00Z");
  j.Key("windowSecs").Int(r.WindowSecs);
  j.Key("findings");
  WriteJson(j, r.Findings);
  j.Key("metricHealth");
  WriteJson(j, r.MetricHealth);
  j.Key("counts");
  WriteJson(j, r.Counts);
  j.EndObject();
}

int impactRank(std::string_view impact) {
  if (impact == "high") return 3;
  if (impact == "med") return 2;
  if (impact == "low") return 1;
  return 0;
}

void sortFindings(std::vector<Finding>& findings) {
  // Unknown impacts rank 0 and sort after low; findings equal in impact, kind and id keep their
  // incoming order because the sort is stable.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    int ra = impactRank(a.Impact), rb = impactRank(b.Impact);
    if (ra != rb) return ra > rb;
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.ID < b.ID;
  });
}

std::string hashScope(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  common::AppendLowerHex(hex, std::string_view(reinterpret_cast<const char*>(md), len));
  // SHA-1 gives 20 bytes, or 40 hex characters, and only the first 12 are kept, so the same scope
  // text gives the same short id on every run.
  return hex.substr(0, 12);
}

Report MergeAIFindings(const Report& base, const std::vector<Finding>& ai) {
  Report out = base;
  std::set<std::string, std::less<>> ids;
  for (const auto& f : out.Findings) ids.insert(f.ID);
  for (const auto& f : ai) {
    // The set starts with the base ids, so an AI finding whose id is already in the base, or in an
    // earlier AI finding, is dropped. Empty ids are never looked up, so two id-less AI findings
    // both appear.
    if (!f.ID.empty() && !ids.insert(f.ID).second) continue;
    out.Findings.push_back(f);
  }
  sortFindings(out.Findings);
  out.computeCounts();
  return out;
}

}  // namespace skerrywick::improvements
