/*
 * Turns a rule-based telemetry report into extra findings from a language model. AnalyzeReport
 * checks the key and the provider, builds the prompt with buildPrompt, sends it through the client
 * and hands the reply to parseFindings. parseFindings uses extractJSON and the normalize and hash
 * helpers to build Finding values. A missing key, a provider failure or an unusable reply comes
 * back as a Result with status "disabled" or "unavailable"; only a missing client is an error.
 */
#include "improvements/ai/analyzer.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_repair.h"
#include "common/json_type.h"
#include "common/strings.h"
#include "improvements/detectors.h"

namespace skerrywick::improvements::ai {

using common::Cat;

namespace {

using Json = nlohmann::ordered_json;

// These are caps on the prompt: the first 50 findings, and the first 50 metric-health rows not in
// state "ok". The rest are dropped.
constexpr size_t kMaxPromptFindings = 50;
constexpr size_t kMaxPromptHealthRows = 50;

constexpr std::string_view kNoKeyMessage = "Add an AI key in Settings to unlock AI-powered analysis.";
constexpr std::string_view kTemporarilyUnavailable = "AI analysis is temporarily unavailable.";
constexpr std::string_view kProviderErrorMessage = "AI analysis unavailable: the AI provider returned an error.";

constexpr std::string_view kSystemPrompt =
    "You are an observability assistant embedded in a telemetry tool. You are given a JSON report of "
    "rule-based telemetry-quality findings (logs, metrics, traces) that deterministic rules have already "
    "detected.\n\n"
    "Your job is to add value beyond those rules: cluster related findings semantically, surface non-obvious "
    "or root-cause insights, and prioritise what the user should fix first.\n\n"
    "Respond with ONLY a JSON object with exactly one key, \"findings\": a list of objects, each with "
    "\"title\" (string), \"description\" (string), \"impact\" (\"high\", \"med\" or \"low\"), \"source\" "
    "(\"logs\", \"metrics\" or \"traces\") and \"recommendation\" (string).\n\n"
    "Rules:\n"
    "- Return at most 5 findings; fewer is fine, and an empty list when you have nothing useful to add.\n"
    "- Never restate a rule-based finding verbatim; only add synthesis, correlation or prioritisation.\n"
    "- Keep each title under 80 characters and each description concise.\n"
    "- Output the JSON object only, with no markdown fences or commentary.";

constexpr std::string_view kUserLeadIn =
    "Here is the current rule-based telemetry-quality report as JSON. Analyze it and return AI-augmented "
    "findings per the system instructions.\n\n";

std::string LowerTrim(std::string_view s) { return common::AsciiLower(common::TrimSpace(s)); }

// The prompt's copy of a finding's description. The noisy-log finding quotes
// the log line it is about; when that excerpt looks like it holds sensitive
// data it is not sent.
std::string PromptDescription(const Finding& f) {
  // Only a noisy_logs finding with a "body" entry in Meta is inspected; every other description is
  // sent unchanged.
  if (f.Kind != "noisy_logs" || !f.Meta) return f.Description;
  auto body = f.Meta->find("body");
  if (body == f.Meta->end()) return f.Description;
  std::string excerpt = truncate(body->second, 80);
  bool sensitive = std::any_of(std::begin(kPIIPatterns), std::end(kPIIPatterns),
                               [&](const PIIPattern& p) { return matchesILike(excerpt, p.pattern); });
  if (!sensitive) return f.Description;
  std::string quoted = common::Quote(excerpt);
  std::string out = f.Description;
  // The excerpt is searched for in its quoted form, taking the last occurrence. If the description
  // does not contain it in exactly that form, the description is sent unchanged even when the
  // excerpt matched a pattern.
  if (auto at = out.rfind(quoted); at != std::string::npos) out.replace(at, quoted.size(), "[redacted log line]");
  return out;
}

}  // namespace

common::Error ProviderError(const common::ErrorCode& kind, std::string_view cause) {
  // kErrProvider is the main kind and the specific kind is added through Also, so Is succeeds for
  // both. The text reads "<provider> (<kind>): <cause>".
  return common::Error(kErrProvider, Cat(kErrProvider.text, " (", kind.text, "): ", cause)).Also(kind);
}

std::string providerMessage(const common::Error& err) {
  if (err.Is(kErrProviderAuth)) {
    return "AI analysis unavailable: the configured AI key was rejected. Check the key in Settings.";
  }
  if (err.Is(kErrProviderNetwork)) return "AI analysis unavailable: could not reach the AI provider.";
  if (err.Is(kErrProviderRateLimit)) {
    return "AI analysis unavailable: the AI provider is rate-limiting requests. Try again shortly.";
  }
  return std::string(kProviderErrorMessage);
}

void WriteJson(common::JsonWriter& j, const Result& r) {
  j.BeginObject();
  j.Key("status").String(r.Status);
  if (!r.Model.empty()) j.Key("model").String(r.Model);
  j.Key("findings");
  WriteJson(j, r.Findings);
  if (!r.Message.empty()) j.Key("message").String(r.Message);
  j.EndObject();
}

common::Result<Result> Analyzer::AnalyzeReport(const Cancelled& cancelled, const AnalyzeRequest& req) const {
  // The key and provider are checked before the client, so a blank key gives "disabled" even when
  // no client is set. An empty provider counts as anthropic.
  if (common::TrimSpace(req.Key).empty()) return Result{.Status = "disabled", .Message = std::string(kNoKeyMessage)};
  std::string provider = LowerTrim(req.Provider);
  if (!provider.empty() && provider != "anthropic") {
    return Result{.Status = "disabled",
                  .Message = Cat("AI analysis supports the ", common::Quote("anthropic"), " provider; ",
                                 common::Quote(provider), " is not supported yet.")};
  }
  if (client_ == nullptr) return common::Fail("ai analyzer has no client configured");
  std::string model(common::TrimSpace(req.Model));
  if (model.empty()) model = kDefaultModel;

  auto [system, user] = buildPrompt(req.Report);
  auto answer = client_->Complete(cancelled, CompletionRequest{.Model = model, .System = system, .User = user});
  if (!answer) {
    // Errors tagged kErrProvider get the specific text from providerMessage, and any other failure
    // of Complete gets the generic text. Either way the result is "unavailable", not an error.
    std::string message =
        answer.error().Is(kErrProvider) ? providerMessage(answer.error()) : std::string(kTemporarilyUnavailable);
    return Result{.Status = "unavailable", .Model = model, .Message = std::move(message)};
  }
  auto findings = parseFindings(*answer);
  // An answer without the object asked for is a failure of the provider,
  // not an analysis that found nothing.
  if (!findings) return Result{.Status = "unavailable", .Model = model, .Message = std::string(kProviderErrorMessage)};
  return Result{.Status = "ok", .Model = model, .Findings = std::move(*findings)};
}

std::pair<std::string, std::string> buildPrompt(const Report& report) {
  common::JsonWriter j;
  j.BeginObject();
  j.Key("windowSecs").Int(report.WindowSecs);
  j.Key("counts");
  WriteJson(j, report.Counts);
  j.Key("findings").BeginArray();
  // Findings keep their report order. Recommendations and IDs are not sent, and descriptions go
  // through PromptDescription.
  for (size_t i = 0; i < report.Findings.size() && i < kMaxPromptFindings; ++i) {
    const Finding& f = report.Findings[i];
    j.BeginObject();
    j.Key("kind").String(f.Kind);
    j.Key("impact").String(f.Impact);
    j.Key("title").String(f.Title);
    j.Key("description").String(PromptDescription(f));
    j.Key("source").String(f.Source);
    j.EndObject();
  }
  j.EndArray();
  size_t health_rows = 0;
  for (const auto& h : report.MetricHealth) {
    if (h.State == "ok") continue;
    // The cap is checked before counting, and the array is opened at the first non-ok row. So the
    // key is absent when every row is ok, and the array holds at most 50 rows.
    if (health_rows == kMaxPromptHealthRows) break;
    if (health_rows++ == 0) j.Key("metricHealth").BeginArray();
    j.BeginObject().Key("metric").String(h.Metric).Key("state").String(h.State).EndObject();
  }
  if (health_rows > 0) j.EndArray();
  j.EndObject();
  return {std::string(kSystemPrompt), Cat(kUserLeadIn, j.Take())};
}

std::string extractJSON(std::string_view text) {
  text = common::TrimSpace(text);
  // A reply in a code fence loses its opening line, which may carry a language tag, and its
  // closing fence: "```json\n{...}\n```" becomes "{...}".
  if (text.starts_with("```")) {
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    text = common::TrimSpace(text);
    if (text.ends_with("```")) text.remove_suffix(3);
  }
  // The text from the first '{' to the last '}' is kept, which also drops prose around the object.
  // No braces at all, or a '}' only before the first '{', gives an empty string.
  auto start = text.find('{');
  auto end = text.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return {};
  return std::string(text.substr(start, end - start + 1));
}

std::optional<std::vector<Finding>> parseFindings(std::string_view answer) {
  std::string text = extractJSON(answer);
  if (text.empty()) return std::nullopt;
  // The repaired text replaces the original only when RepairJsonText returns a value. The parse
  // does not throw: text that still fails gives a non-object, so the answer counts as failed.
  if (auto repaired = common::RepairJsonText(text)) text = std::move(*repaired);
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  std::vector<Finding> out;
  const Json* list = common::FindFieldFold(doc, "findings");
  // A missing or null findings field is a valid answer with nothing to add and gives an empty
  // list. A findings field of any other non-array type fails the whole answer.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const Json& item : *list) {
    if (item.is_null()) continue;
    // Null items are skipped. But one item that is not an object, or one field that is present and
    // not a string, discards every finding.
    if (!item.is_object()) return std::nullopt;
    std::string fields[5];
    const char* names[5] = {"title", "description", "impact", "source", "recommendation"};
    for (int i = 0; i < 5; ++i) {
      const Json* v = common::FindFieldFold(item, names[i]);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return std::nullopt;
      fields[i] = v->get<std::string>();
    }
    std::string title(common::TrimSpace(fields[0]));
    // A blank title drops only that item. The ID hashes the lower-cased, trimmed title, so " Slow
    // DB" and "slow db" get the same ID.
    if (title.empty()) continue;
    out.push_back(Finding{.ID = "ai_insight:" + hashTitle(title),
                          .Kind = "ai_insight",
                          .Impact = normalizeImpact(fields[2]),
                          .Title = title,
                          .Description = std::string(common::TrimSpace(fields[1])),
                          .Source = normalizeSource(fields[3]),
                          .Recommendation = std::string(common::TrimSpace(fields[4])),
                          .Action = "review",
                          .AI = true});
  }
  return out;
}

std::string normalizeImpact(std::string_view impact) {
  std::string v = LowerTrim(impact);
  // Anything other than low or high after lower-casing, including "medium" and empty text, becomes
  // "med".
  if (v == "low" || v == "high") return v;
  return "med";
}

std::string normalizeSource(std::string_view source) {
  std::string v = LowerTrim(source);
  if (v == "metric" || v == "metrics") return "metrics";
  if (v == "trace" || v == "traces" || v == "spans") return "traces";
  return "logs";
}

std::string hashTitle(std::string_view title) { return hashScope(LowerTrim(title)); }

bool matchesILike(std::string_view text, std::string_view pattern) {
  // Characters as code points, ASCII letters folded; '%' matches any run,
  // '_' any one character. Backtracks to the last '%' on a mismatch.
  auto next = [](std::string_view s, size_t& i) -> int32_t {
    auto [r, n] = common::DecodeRune(s, i);
    i += static_cast<size_t>(n);
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    return r;
  };
  size_t t = 0, p = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  // Example with text "abc" and pattern "a%c": 'a' matches, then '%' records p=2 and t=1. 'c'
  // against 'b' fails, so t restarts one character later at 2; 'c' then matches, the pattern is
  // used up, and the result is true.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      size_t tp = t, pp = p;
      int32_t pc = next(pattern, pp);
      int32_t tc = next(text, tp);
      if (pc == '_' || pc == tc) {
        t = tp;
        p = pp;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    next(text, star_t);
    t = star_t;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The text is used up, so the result is true only if nothing but '%' was left in the pattern:
  // "ab%" matches "ab", but "ab_" does not.
  return p == pattern.size();
}

}  // namespace skerrywick::improvements::ai
