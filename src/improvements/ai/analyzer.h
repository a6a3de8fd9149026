// AI analysis of an improvements report.
//
// On request the rule-based report is sent to a language model, which is
// asked for at most five further findings that cluster, explain or
// prioritise the rule-based ones. Every outcome is a `Result` with a status
// ("ok", "disabled", "unavailable") and, when not ok, a sentence for the
// user; nothing is stored. The API key is never written into a message, a
// log line or an answer: it leaves the process only in the provider's
// request header.
//
//   auto client = ai::NewAnthropicClient(key);          // anthropic.h
//   ai::Analyzer analyzer(client.get());
//   auto res = analyzer.AnalyzeReport(cancelled, {.Report = r, .Provider = p, .Model = m, .Key = key});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "improvements/report.h"

namespace skerrywick::improvements::ai {

// A provider call failed. Every such error carries this kind and one of the
// four kinds below; its message reads "ai provider error (<kind>): <cause>".
inline constexpr common::ErrorCode kErrProvider{"ai provider error"};
inline constexpr common::ErrorCode kErrProviderNetwork{"network"};
inline constexpr common::ErrorCode kErrProviderAuth{"auth"};
inline constexpr common::ErrorCode kErrProviderRateLimit{"rate_limit"};
inline constexpr common::ErrorCode kErrProviderOther{"provider"};

// A provider error of `kind` (one of the four above) with its cause.
common::Error ProviderError(const common::ErrorCode& kind, std::string_view cause);

// The user's sentence for a provider error of any kind.
std::string providerMessage(const common::Error& err);

// Asked while a call runs; true ends the call (the client went away, the
// server stops).
using Cancelled = std::function<bool()>;

struct CompletionRequest {
  std::string Model;
  std::string System;
  std::string User;
};

// A model provider.
class Client {
 public:
  virtual ~Client() = default;
  // The model's answer text, or an error (a provider error for every failure
  // of the call itself).
  virtual common::Result<std::string> Complete(const Cancelled& cancelled, const CompletionRequest& req) = 0;
};

// The outcome of one analysis.
struct Result {
  std::string Status;  // "ok", "disabled" or "unavailable"
  std::string Model;   // left out of the JSON when empty
  std::vector<Finding> Findings;
  std::string Message;  // left out of the JSON when empty
};
void WriteJson(common::JsonWriter& j, const Result& r);

struct AnalyzeRequest {
  improvements::Report Report;
  std::string Provider;
  std::string Model;
  std::string Key;
};

inline constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";

class Analyzer {
 public:
  // `client` may be null (then only the disabled outcomes are possible).
  explicit Analyzer(Client* client) : client_(client) {}
  // A Result, or an error only when a call is due and there is no client.
  common::Result<Result> AnalyzeReport(const Cancelled& cancelled, const AnalyzeRequest& req) const;

 private:
  Client* client_;
};

// The system and user texts for a report. At most 50 findings and 50
// non-ok health rows are sent; a quoted log excerpt that looks like it holds
// sensitive data is masked.
std::pair<std::string, std::string> buildPrompt(const Report& report);

// The findings of the model's answer, or none when no JSON object of the
// expected shape decodes from it.
std::optional<std::vector<Finding>> parseFindings(std::string_view answer);

// The JSON object text inside `text` (fences and prose around it removed), or
// the empty text.
std::string extractJSON(std::string_view text);

std::string normalizeImpact(std::string_view impact);
std::string normalizeSource(std::string_view source);
std::string hashTitle(std::string_view title);

// Whether `text` matches the SQL ILIKE `pattern` ("%" any run, "_" any one
// character, letters in any case).
bool matchesILike(std::string_view text, std::string_view pattern);

}  // namespace skerrywick::improvements::ai
