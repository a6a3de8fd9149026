// The Anthropic Messages API as an analysis `Client`, over libcurl.
//
// One POST per call to the endpoint (by default the provider's public
// address; tests point it at a stand-in and trust its CA through `ca_file`).
// Redirects are never followed; at most 1 MiB of an answer is read; a call
// ends after its time-out or as soon as `cancelled` says so. Every failure is
// a provider error (analyzer.h) of kind network, auth, rate_limit or provider;
// no error text holds the key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "improvements/ai/analyzer.h"

namespace skerrywick::improvements::ai {

inline constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct AnthropicOptions {
  std::string endpoint{kAnthropicEndpoint};
  std::string ca_file;  // PEM bundle to trust; empty: the system's trust store
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

class AnthropicClient final : public Client {
 public:
  AnthropicClient(std::string key, AnthropicOptions options = {});
  common::Result<std::string> Complete(const Cancelled& cancelled, const CompletionRequest& req) override;

 private:
  std::string api_key_;
  AnthropicOptions options_;
};

std::unique_ptr<Client> NewAnthropicClient(std::string key, AnthropicOptions options = {});

// The provider error for an answer with a status other than 200: auth for
// 401 and 403, rate_limit for 429, provider otherwise; the cause reads
// "anthropic returned <status> (<error type from the body>)".
common::Error classifyHTTPError(long status, std::string_view body);

}  // namespace skerrywick::improvements::ai
