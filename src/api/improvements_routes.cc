// The improvements routes: the latest report, its metric health list, the
// AI analysis merged into the report, and the finding actions.

#include <utility>

#include "api/alert_responses.h"
#include "api/json_body.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/strings.h"
#include "improvements/ai/anthropic.h"
#include "improvements/detectors.h"

namespace skerrywick::api {

namespace ai = improvements::ai;

namespace {

using common::Cat;

// Holds the report by shared pointer, so the report returned without changes is the engine's own
// and is never copied.
struct ImprovementsAIResponse {
  std::shared_ptr<const improvements::Report> Report;
  ai::Result AI;
};

// The report is dereferenced without a check; handleImprovementsAI always fills it from
// improvementsReport.
void WriteJson(common::JsonWriter& j, const ImprovementsAIResponse& v) {
  j.BeginObject();
  j.Key("report");
  improvements::WriteJson(j, *v.Report);
  j.Key("ai");
  ai::WriteJson(j, v.AI);
  j.EndObject();
}

struct ImprovementActionRequest {
  std::string Action;
  std::string FindingID;
  std::string Title;
  std::string Description;
  std::string Source;
  // Optional, so a body without "meta" can be told apart from one with an empty map.
  std::optional<common::StringMap> Meta;
};

struct ImprovementActionResponse {
  std::string Status;
  bool Implemented = false;
  std::string Message;
  std::string FutureTicket;               // left out when empty
  std::optional<storage::AlertRule> Rule;  // left out when absent
};

void WriteJson(common::JsonWriter& j, const ImprovementActionResponse& v) {
  j.BeginObject();
  j.Key("status").String(v.Status);
  j.Key("implemented").Bool(v.Implemented);
  j.Key("message").String(v.Message);
  if (!v.FutureTicket.empty()) j.Key("futureTicket").String(v.FutureTicket);
  if (v.Rule) {
    j.Key("rule");
    api::WriteJson(j, *v.Rule);
  }
  j.EndObject();
}

// Among the enabled rules (oldest first), the first or the last that covers
// errors.
const storage::AlertRule* ErrorRule(const std::vector<storage::AlertRule>& rules, bool last) {
  // With last false the loop stops at the first rule that covers errors; with last true it runs to
  // the end. Example: rules A (no), B (yes), C (yes) give B for first and C for last; no match
  // gives null.
  const storage::AlertRule* found = nullptr;
  for (const auto& r : rules) {
    if (!improvements::CoversErrors(r)) continue;
    found = &r;
    if (!last) break;
  }
  return found;
}

common::Result<ImprovementActionRequest> DecodeActionRequest(std::string_view body) {
  auto doc = JsonBody::Parse(body);
  if (!doc) return common::Fail(doc.error());
  ImprovementActionRequest out;
  // The && chain stops at the first field that fails to decode, and st keeps that failure, so the
  // 400 names the first bad field.
  common::Status st;
  (st = doc->Text("action", out.Action)) && (st = doc->Text("findingId", out.FindingID)) &&
      (st = doc->Text("title", out.Title)) && (st = doc->Text("description", out.Description)) &&
      (st = doc->Text("source", out.Source)) && (st = doc->TextMap("meta", out.Meta));
  if (!st) return common::Fail(st.error());
  return out;
}

// Shown in place of any failure detail, so errors from the settings store or the AI call never
// reach the client.
constexpr std::string_view kAnalysisUnavailable = "AI analysis is temporarily unavailable.";

}  // namespace

void Server::createAlertFromFinding(netutil::ResponseWriter& w, const std::string& title) {
  storage::AlertStore* store = stores_.alerts;
  if (store == nullptr) return writeError(w, 500, "alert store unavailable");
  // One request at a time from the read to the read-back, so that a double
  // click makes one rule.
  std::lock_guard lock(create_alert_mu_);
  // With any rule that already covers errors the answer is 200 "exists" with that rule, and
  // nothing is inserted.
  auto rules = store->GetAlertRules(true);
  if (!rules) return writeError(w, 500, rules.error().message());
  if (const storage::AlertRule* existing = ErrorRule(*rules, false)) {
    return writeJSON(w, ImprovementActionResponse{.Status = "exists",
                                                  .Implemented = true,
                                                  .Message = "An enabled alert rule already covers error conditions.",
                                                  .Rule = *existing});
  }
  // An empty title falls back to "Error Rate Alert". The rule is on ERROR logs, with a window of
  // 60 s, a threshold of 10 and a cooldown of 300 s.
  storage::AlertRule rule{.Name = title.empty() ? "Error Rate Alert" : title,
                          .Enabled = true,
                          .Source = "log",
                          .SeverityFilter = "ERROR",
                          .WindowSeconds = 60,
                          .ThresholdCount = 10,
                          .CooldownSeconds = 300};
  auto inserted = store->InsertAlertRule(rule);
  if (!inserted) return writeError(w, 500, inserted.error().message());
  // The read-back takes the last rule that covers errors. With the lock held and none found before
  // the insert, that is the new one, now with its stored fields. If the read-back fails, the
  // answer carries the rule as it was built.
  if (auto after = store->GetAlertRules(true)) {
    if (const storage::AlertRule* stored = ErrorRule(*after, true)) rule = *stored;
  }
  writeJSON(w,
            ImprovementActionResponse{.Status = "created",
                                      .Implemented = true,
                                      .Message = "Created an alert rule on ERROR severity from the finding.",
                                      .Rule = std::move(rule)},
            201);
}

void Server::SetImprovements(improvements::Engine* engine) {
  // The exclusive lock pairs with the shared lock in improvementsEngine, so readers see either the
  // old pointer or the new one.
  std::unique_lock lock(mu_);
  improvements_ = engine;
}

void Server::SetAIClientFactory(AIClientFactory factory) { ai_client_factory_ = std::move(factory); }

improvements::Engine* Server::improvementsEngine() const {
  std::shared_lock lock(mu_);
  return improvements_;
}

std::shared_ptr<const improvements::Report> Server::improvementsReport() const {
  // A single empty report shared for the life of the process, so the handlers always have a report
  // to write, even before any engine is set.
  static const auto kEmpty = std::make_shared<const improvements::Report>();
  improvements::Engine* engine = improvementsEngine();
  return engine != nullptr ? engine->Latest() : kEmpty;
}

void Server::handleImprovements(const Request&, netutil::ResponseWriter& w) { writeJSON(w, *improvementsReport()); }

void Server::handleImprovementsMetricHealth(const Request&, netutil::ResponseWriter& w) {
  writeJSON(w, improvementsReport()->MetricHealth);
}

void Server::handleImprovementsAI(const Request&, netutil::ResponseWriter& w) {
  ImprovementsAIResponse out{.Report = improvementsReport()};
  auto result = [&]() -> common::Result<ai::Result> {
    std::string key = AIKey();
    std::string provider, model;
    // The provider and model settings are read only when there is a key; without a key both stay
    // empty and no client is made.
    if (!key.empty() && stores_.settings_store != nullptr) {
      // A store that cannot be read gives no provider to call.
      auto p = stores_.settings_store->GetSetting("ai_provider");
      // Either settings read failing fails the whole result, and the answer becomes "unavailable".
      if (!p) return common::Fail(p.error());
      auto m = stores_.settings_store->GetSetting("ai_model");
      if (!m) return common::Fail(m.error());
      provider = std::move(p->Value);
      model = std::move(m->Value);
    }
    std::unique_ptr<ai::Client> client;
    // A factory that has been set replaces the default client, so the client can be swapped
    // without changing this code.
    if (!key.empty()) client = ai_client_factory_ ? ai_client_factory_(key) : ai::NewAnthropicClient(key);
    // The call ends when the client goes away or the server stops.
    ai::Cancelled cancelled = [&w] { return w.Closed() || w.stopping(); };
    return ai::Analyzer(client.get())
        .AnalyzeReport(cancelled, {.Report = *out.Report, .Provider = provider, .Model = model, .Key = key});
  }();
  // On failure the report goes out unmerged, with the generic message.
  if (!result) {
    out.AI = ai::Result{.Status = "unavailable", .Message = std::string(kAnalysisUnavailable)};
  } else {
    // Merging only for an "ok" result with findings builds a new report, so the engine's shared
    // report is never changed.
    if (result->Status == "ok" && !result->Findings.empty()) {
      out.Report = std::make_shared<const improvements::Report>(MergeAIFindings(*out.Report, result->Findings));
    }
    out.AI = std::move(*result);
  }
  writeJSON(w, out);
}

void Server::handleImprovementAction(const Request& req, netutil::ResponseWriter& w) {
  auto decoded = DecodeActionRequest(req.Body());
  // The decode error is passed on after the "invalid JSON: " prefix.
  if (!decoded) return writeError(w, 400, Cat("invalid JSON: ", decoded.error().message()));
  const std::string& action = decoded->Action;
  if (action == "create_alert") return createAlertFromFinding(w, decoded->Title);
  // These three actions answer 501 with "coming_soon" and implemented false.
  if (action == "redact" || action == "add_sampling" || action == "add_drop_rule") {
    return writeJSON(w,
                     ImprovementActionResponse{
                         .Status = "coming_soon",
                         .Implemented = false,
                         .Message = "The ingest processing-rules pipeline (drop / sample / redact) is not implemented yet.",
                         .FutureTicket = "TAV-463"},
                     501);
  }
  // An empty action is refused the same way as the advisory actions, not as an unknown one.
  if (action == "review" || action == "add_trace_context" || action.empty()) {
    return writeError(w, 400, "finding action is advisory only and has no executable remediation");
  }
  writeError(w, 400, Cat("unknown action: ", action));
}

}  // namespace skerrywick::api
