// The alert routes: rules, fired alerts and acknowledgement. The live alert
// stream is in streams.cc.

#include <utility>
#include <variant>

#include "api/alert_responses.h"
#include "api/json_body.h"
#include "api/params.h"
#include "api/reply.h"
#include "api/server.h"

namespace skerrywick::api {

namespace {

using common::Cat;

// A rule from a request body: the keys of a rule in any letter case; an
// integer field must be a whole number that the store can keep.
common::Result<storage::AlertRule> DecodeRule(const std::string& body) {
  auto json = JsonBody::Parse(body);
  if (!json) return common::Fail(json.error());
  storage::AlertRule r;
  // Each && runs only if the previous step succeeded, so decoding stops at the first field that
  // fails and st keeps that failure.
  common::Status st;
  (st = json->Text("id", r.ID)) && (st = json->Text("name", r.Name)) && (st = json->Bool("enabled", r.Enabled)) &&
      (st = json->Text("source", r.Source)) && (st = json->Text("severityFilter", r.SeverityFilter)) &&
      (st = json->Text("keywordFilter", r.KeywordFilter)) && (st = json->Text("serviceFilter", r.ServiceFilter)) &&
      (st = json->Text("metricName", r.MetricName)) && (st = json->Text("metricOperator", r.MetricOperator)) &&
      (st = json->Double("metricThreshold", r.MetricThreshold)) &&
      (st = json->Int32("windowSeconds", r.WindowSeconds)) &&
      (st = json->Int32("thresholdCount", r.ThresholdCount)) &&
      (st = json->Int32("cooldownSeconds", r.CooldownSeconds)) && (st = json->Bool("isDefault", r.IsDefault)) &&
      (st = json->TimeValue("createdAt", r.CreatedAt)) && (st = json->TimeValue("updatedAt", r.UpdatedAt));
  if (!st) return common::Fail(st.error());
  return r;
}

// The rule of a create or update body, or none after answering 400.
std::optional<storage::AlertRule> RuleFromBody(const Request& req, netutil::ResponseWriter& w) {
  auto rule = DecodeRule(req.Body());
  if (!rule) {
    writeError(w, 400, Cat("invalid JSON: ", rule.error().message()));
    return std::nullopt;
  }
  // A body that decodes but has an empty name or source is refused here, before any store call.
  if (rule->Name.empty() || rule->Source.empty()) {
    writeError(w, 400, "name and source are required");
    return std::nullopt;
  }
  return std::move(*rule);
}

// The {id} of the path, or none after answering 400.
std::optional<std::string> PathID(const Request& req, netutil::ResponseWriter& w) {
  // An empty path value is refused with 400 before the store is asked.
  std::string id = req.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "id is required");
    return std::nullopt;
  }
  return id;
}

// A failure of the store: 404 with `not_found_text` when it is of the kind
// `not_found`, 500 with its text otherwise.
void writeStoreError(netutil::ResponseWriter& w, const common::Error& err, const common::ErrorCode& not_found,
                     std::string_view not_found_text) {
  // The not-found kind is passed in, so the same helper serves rules (kErrAlertRuleNotFound) and
  // fired alerts (kErrFiredAlertNotFound).
  if (err.Is(not_found)) return writeError(w, 404, not_found_text);
  writeError(w, 500, err.message());
}

constexpr std::string_view kRuleNotFound = "alert rule not found";

// The one-key object {"<key>": value}.
void writeOneKey(netutil::ResponseWriter& w, const char* key, const std::variant<int64_t, const char*>& value) {
  // The variant picks the JSON type. writeCount passes an int64_t, and handleAcknowledgeAlert
  // passes a string literal, which becomes the const char* alternative.
  common::JsonWriter j;
  j.BeginObject().Key(key);
  if (std::holds_alternative<int64_t>(value)) j.Int(std::get<int64_t>(value));
  else j.String(std::get<const char*>(value));
  j.EndObject();
  writeJSONText(w, 200, j.Take());
}

// {"<key>": n}, or 500 with the store's error.
void writeCount(netutil::ResponseWriter& w, const char* key, const common::Result<int64_t>& n) {
  // A failed count answers 500 and writes no object.
  if (!n) return writeError(w, 500, n.error().message());
  writeOneKey(w, key, *n);
}

}  // namespace

// The exclusive lock pairs with the shared lock in alertController, so the engine can be replaced
// while handlers read it.
void Server::SetAlertEngine(alerts::AlertController* engine) {
  std::unique_lock lock(mu_);
  alert_engine_ = engine;
}

alerts::AlertController* Server::alertController() const {
  std::shared_lock lock(mu_);
  return alert_engine_;
}

// With no engine set, alerts count as active. Before SetAlertEngine, for example, the rules list
// reports alertsActive true.
bool Server::alertsActive() const {
  alerts::AlertController* engine = alertController();
  return engine == nullptr || engine->Active();
}

// The alert goes to alert_hub_ for broadcasting; nothing is written to the store here.
void Server::PublishAlert(const storage::FiredAlert& alert) { alert_hub_->Broadcast(alert); }

void Server::handleGetAlertRules(const Request&, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  // The rule list and alertsActive are read one after the other, not under one lock.
  auto rules = store->GetAlertRules(false);
  if (!rules) return writeError(w, 500, rules.error().message());
  writeJSON(w, AlertRulesResponse{.Rules = std::move(*rules), .AlertsActive = alertsActive()});
}

void Server::handleCreateAlertRule(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  auto rule = RuleFromBody(req, w);
  if (!rule) return;
  // The reply is whatever InsertAlertRule returns, sent with status 201.
  auto stored = store->InsertAlertRule(std::move(*rule));
  if (!stored) return writeError(w, 500, stored.error().message());
  writeJSON(w, *stored, 201);
}

void Server::handleGetAlertRule(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  auto id = PathID(req, w);
  if (!id) return;
  auto rule = store->GetAlertRule(*id);
  if (!rule) return writeStoreError(w, rule.error(), storage::kErrAlertRuleNotFound, kRuleNotFound);
  writeJSON(w, *rule);
}

// The same checks as a create; the reply is the rule as stored afterwards.
void Server::handleUpdateAlertRule(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  auto id = PathID(req, w);
  if (!id) return;
  auto rule = RuleFromBody(req, w);
  if (!rule) return;
  // The path id replaces any id in the body, so a body naming another rule changes only the rule
  // in the path.
  rule->ID = *id;
  if (auto st = store->UpdateAlertRule(*rule); !st) {
    return writeStoreError(w, st.error(), storage::kErrAlertRuleNotFound, kRuleNotFound);
  }
  // The rule is read again after the update so the reply shows what the store kept. A rule deleted
  // between the two calls gives 404.
  auto stored = store->GetAlertRule(*id);
  if (!stored) return writeStoreError(w, stored.error(), storage::kErrAlertRuleNotFound, kRuleNotFound);
  writeJSON(w, *stored);
}

void Server::handleDeleteAlertRule(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  auto id = PathID(req, w);
  if (!id) return;
  // Any failure of the delete answers 500. Success answers 204 with an empty body, and the result
  // of that write is not checked.
  if (auto st = store->DeleteAlertRule(*id); !st) return writeError(w, 500, st.error().message());
  (void)w.Write(204, "");
}

void Server::handleGetFiredAlerts(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  storage::QueryFiredAlertsParams p;
  // Only the exact text "true" selects acknowledged alerts. Any other non-empty value, such as "1"
  // or "TRUE", sets the filter to false. An absent parameter leaves Acknowledged unset.
  if (std::string ack = req.Query("acknowledged"); !ack.empty()) p.Acknowledged = ack == "true";
  p.Severity = req.Query("severity");
  p.Limit = IntParam(req, "limit", 0, 0);
  p.Offset = IntParam(req, "offset", 0, 0);
  auto page = store->QueryFiredAlerts(p);
  if (!page) return writeError(w, 500, page.error().message());
  writeJSON(w, FiredAlertsResponse{.Alerts = std::move(page->Alerts), .TotalCount = page->Total});
}

void Server::handleAcknowledgeAlert(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  auto id = PathID(req, w);
  if (!id) return;
  if (auto st = store->AcknowledgeAlert(*id); !st) {
    return writeStoreError(w, st.error(), storage::kErrFiredAlertNotFound, "alert not found");
  }
  // The reply is {"status":"acknowledged"}.
  writeOneKey(w, "status", "acknowledged");
}

void Server::handleAcknowledgeAllAlerts(const Request&, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  // The reply is {"acknowledged": n}, where n is the count the store returns.
  writeCount(w, "acknowledged", store->AcknowledgeAllAlerts());
}

void Server::handleGetUnacknowledgedCount(const Request&, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.alerts, w);
  if (store == nullptr) return;
  writeCount(w, "count", store->GetUnacknowledgedCount());
}

}  // namespace skerrywick::api
