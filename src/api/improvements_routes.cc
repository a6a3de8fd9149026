// The improvements routes: the latest report, its metric health list, the
// AI analysis merged into the report, and the finding actions.

#include <utility>

#include "api/json_body.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/strings.h"
#include "improvements/ai/anthropic.h"

namespace skerrywick::api {

namespace ai = improvements::ai;

namespace {

using common::Cat;

struct ImprovementsAIResponse {
  std::shared_ptr<const improvements::Report> Report;
  ai::Result AI;
};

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
  std::optional<common::StringMap> Meta;
};

struct ImprovementActionResponse {
  std::string Status;
  bool Implemented = false;
  std::string Message;
  std::string FutureTicket;  // left out when empty
};

void WriteJson(common::JsonWriter& j, const ImprovementActionResponse& v) {
  j.BeginObject();
  j.Key("status").String(v.Status);
  j.Key("implemented").Bool(v.Implemented);
  j.Key("message").String(v.Message);
  if (!v.FutureTicket.empty()) j.Key("futureTicket").String(v.FutureTicket);
  j.EndObject();
}

common::Result<ImprovementActionRequest> DecodeActionRequest(std::string_view body) {
  auto doc = JsonBody::Parse(body);
  if (!doc) return common::Fail(doc.error());
  ImprovementActionRequest out;
  common::Status st;
  (st = doc->Text("action", out.Action)) && (st = doc->Text("findingId", out.FindingID)) &&
      (st = doc->Text("title", out.Title)) && (st = doc->Text("description", out.Description)) &&
      (st = doc->Text("source", out.Source)) && (st = doc->TextMap("meta", out.Meta));
  if (!st) return common::Fail(st.error());
  return out;
}

constexpr std::string_view kAnalysisUnavailable = "AI analysis is temporarily unavailable.";

}  // namespace

void Server::SetImprovements(improvements::Engine* engine) {
  std::unique_lock lock(mu_);
  improvements_ = engine;
}

void Server::SetAIClientFactory(AIClientFactory factory) { ai_client_factory_ = std::move(factory); }

std::shared_ptr<const improvements::Report> Server::improvementsReport() const {
  static const auto kEmpty = std::make_shared<const improvements::Report>();
  improvements::Engine* engine = nullptr;
  {
    std::shared_lock lock(mu_);
    engine = improvements_;
  }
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
    if (!key.empty() && stores_.settings_store != nullptr) {
      // A store that cannot be read gives no provider to call.
      auto p = stores_.settings_store->GetSetting("ai_provider");
      if (!p) return common::Fail(p.error());
      auto m = stores_.settings_store->GetSetting("ai_model");
      if (!m) return common::Fail(m.error());
      provider = std::move(p->Value);
      model = std::move(m->Value);
    }
    std::unique_ptr<ai::Client> client;
    if (!key.empty()) client = ai_client_factory_ ? ai_client_factory_(key) : ai::NewAnthropicClient(key);
    // The call ends when the client goes away or the server stops.
    ai::Cancelled cancelled = [&w] { return w.Closed() || w.stopping(); };
    return ai::Analyzer(client.get())
        .AnalyzeReport(cancelled, {.Report = *out.Report, .Provider = provider, .Model = model, .Key = key});
  }();
  if (!result) {
    out.AI = ai::Result{.Status = "unavailable", .Message = std::string(kAnalysisUnavailable)};
  } else {
    if (result->Status == "ok" && !result->Findings.empty()) {
      out.Report = std::make_shared<const improvements::Report>(MergeAIFindings(*out.Report, result->Findings));
    }
    out.AI = std::move(*result);
  }
  writeJSON(w, out);
}

void Server::handleImprovementAction(const Request& req, netutil::ResponseWriter& w) {
  auto decoded = DecodeActionRequest(req.Body());
  if (!decoded) return writeError(w, 400, Cat("invalid JSON: ", decoded.error().message()));
  const std::string& action = decoded->Action;
  if (action == "redact" || action == "add_sampling" || action == "add_drop_rule") {
    return writeJSON(w,
                     ImprovementActionResponse{
                         .Status = "coming_soon",
                         .Implemented = false,
                         .Message = "The ingest processing-rules pipeline (drop / sample / redact) is not implemented yet.",
                         .FutureTicket = "TAV-463"},
                     501);
  }
  if (action == "review" || action == "add_trace_context" || action.empty()) {
    return writeError(w, 400, "finding action is advisory only and has no executable remediation");
  }
  writeError(w, 400, Cat("unknown action: ", action));
}

}  // namespace skerrywick::api
