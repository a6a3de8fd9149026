/*
 * Sends one completion request to the Anthropic Messages API over libcurl and turns the reply into
 * answer text or a provider error. Complete checks the key, builds the JSON body and the header
 * list, then runs one blocking POST. A Transfer on Complete's stack is shared by the write
 * callback, which collects the body up to kMaxAnswerBytes, and the progress callback, which polls
 * the cancel function. After the transfer, a failed transport leads to a network error, a status
 * other than 200 to classifyHTTPError, and a 200 reply to AnswerText.
 */
#include "improvements/ai/anthropic.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "common/json_type.h"
#include "common/strings.h"
#include "netutil/curl.h"

namespace skerrywick::improvements::ai {

using common::Cat;

namespace {

using Json = nlohmann::json;

// Sent as max_tokens in every request body, so it bounds the length of the model's answer on the
// provider's side.
constexpr int kMaxTokens = 1500;

// State for one transfer, reached by both callbacks through curl's user pointers; `cancelled`
// points at Complete's argument, which outlives curl_easy_perform.
struct Transfer {
  std::string body;
  bool cut = false;  // the answer passed the read limit
  const Cancelled* cancelled = nullptr;
};

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR, which Complete
// accepts as an answer when `cut` is set. Example: with 1,048,000 bytes held and a 1,000-byte
// chunk, room is 576, so 576 bytes are kept, `cut` is set and 0 is returned. The body never grows
// past kMaxAnswerBytes, so `room` cannot wrap.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::size_t room = kMaxAnswerBytes - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer; what was read is used
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; an empty std::function counts
// as not cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

// A header value may hold visible ASCII only; anything else could end the
// header line or smuggle another one.
bool SendableKey(std::string_view key) {
  // An empty key is refused here as well, so no request is sent without one.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The system text is left out when empty; the user text is sent as the single user message.
std::string RequestBody(const CompletionRequest& req) {
  common::JsonWriter j;
  j.BeginObject();
  j.Key("model").String(req.Model);
  j.Key("max_tokens").Int(kMaxTokens);
  if (!req.System.empty()) j.Key("system").String(req.System);
  j.Key("messages").BeginArray();
  j.BeginObject().Key("role").String("user").Key("content").String(req.User).EndObject();
  j.EndArray();
  j.EndObject();
  return j.Take();
}

// The answer text of a 200 reply: the text of every "text" block, in order.
common::Result<std::string> AnswerText(std::string_view body) {
  // Parsing without exceptions turns malformed input into a discarded value, which the object
  // check below reports.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    std::string why = doc.is_discarded() ? "not a JSON object" : Cat("a JSON ", common::JsonTypeName(doc));
    return common::Fail(ProviderError(kErrProviderOther, Cat("decode response: ", why)));
  }
  // A 200 reply that still holds an error object becomes a provider error built from its type and
  // message; a missing field reads as empty text.
  if (const Json* err = common::FindFieldFold(doc, "error"); err != nullptr && err->is_object()) {
    auto text = [&](const char* key) {
      const Json* v = common::FindFieldFold(*err, key);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    return common::Fail(ProviderError(kErrProviderOther, Cat(text("type"), ": ", text("message"))));
  }
  std::string out;
  const Json* content = common::FindFieldFold(doc, "content");
  // A reply without a content array gives empty text, not an error. Example: blocks text "ab", a
  // non-text block, text "cd" give "abcd".
  if (content == nullptr || !content->is_array()) return out;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = common::FindFieldFold(block, "type");
    const Json* text = common::FindFieldFold(block, "text");
    if (type != nullptr && *type == "text" && text != nullptr && text->is_string()) out += text->get<std::string>();
  }
  return out;
}

}  // namespace

// Example: 403 with body {"error":{"type":"permission_error"}} gives an auth error "anthropic
// returned 403 (permission_error)"; a body that does not parse leaves the parentheses empty.
common::Error classifyHTTPError(long status, std::string_view body) {
  const common::ErrorCode& kind = (status == 401 || status == 403) ? kErrProviderAuth
                                  : status == 429                  ? kErrProviderRateLimit
                                                                   : kErrProviderOther;
  std::string type;
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (const Json* err = common::FindFieldFold(doc, "error"); err != nullptr && err->is_object()) {
      if (const Json* t = common::FindFieldFold(*err, "type"); t != nullptr && t->is_string()) type = t->get<std::string>();
    }
  }
  return ProviderError(kind, Cat("anthropic returned ", status, " (", type, ")"));
}

AnthropicClient::AnthropicClient(std::string key, AnthropicOptions options)
    : api_key_(std::move(key)), options_(std::move(options)) {
  // Runs before any easy handle is made in Complete.
  netutil::CurlGlobalInit();
}

std::unique_ptr<Client> NewAnthropicClient(std::string key, AnthropicOptions options) {
  return std::make_unique<AnthropicClient>(std::move(key), std::move(options));
}

common::Result<std::string> AnthropicClient::Complete(const Cancelled& cancelled, const CompletionRequest& req) {
  // Checked before any handle or header is built, so a key that could break a header line never
  // reaches curl.
  if (!SendableKey(api_key_)) {
    return common::Fail(ProviderError(kErrProviderAuth, "the AI key holds characters that cannot be sent"));
  }
  netutil::CurlEasy curl = netutil::NewCurlEasy();
  if (!curl) return common::Fail(ProviderError(kErrProviderNetwork, "cannot create an HTTP handle"));
  CURL* h = curl.get();
  std::string body = RequestBody(req);
  // The key appears only in this header line; neither the error texts nor the returned body
  // include it.
  std::string key_header = "x-api-key: " + api_key_;
  curl_slist* headers = nullptr;
  // The empty "Expect:" line stops curl from sending Expect: 100-continue and waiting for the
  // server's go-ahead before posting the body.
  for (const char* line : {"Content-Type: application/json", "anthropic-version: 2023-06-01", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  headers = curl_slist_append(headers, key_header.c_str());
  // Frees the list on every return path, after curl_easy_perform has finished using it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  Transfer t;
  t.cancelled = &cancelled;
  // Curl writes its failure text here; CurlErrorText reads it when the call fails.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, options_.endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Curl does not copy POSTFIELDS, so `body` must stay alive until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Lets time-outs work without signals, which matters when calls run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Only HTTP and HTTPS are allowed, and a redirect comes back as its own 3xx status, which then
  // turns into a provider error.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, netutil::kCurlNoProxyHosts);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The transfer-info callback is only called when progress reporting is on, so cancellation
  // depends on this line.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status stays 0 when no response arrived; that case is already handled as a network
  // failure.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A body cut at the read limit is used as far as it was read.
  bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut);
  if (!answered) {
    std::string cause = netutil::CurlErrorText(errbuf, rc);
    // A cancel is reported in plain words instead of curl's abort text.
    if (rc == CURLE_ABORTED_BY_CALLBACK) cause = "the request was cancelled";
    return common::Fail(
        ProviderError(kErrProviderNetwork, Cat("Post ", common::Quote(options_.endpoint), ": ", cause)));
  }
  // Uses the body as read, even when it was cut, to find the provider's error type.
  if (status != 200) return common::Fail(classifyHTTPError(status, t.body));
  return AnswerText(t.body);
}

}  // namespace skerrywick::improvements::ai
