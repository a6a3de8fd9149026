/*
 * Runs one HTTP GET with libcurl. An easy handle is driven by its own multi handle so that the
 * wait can be woken when the context is cancelled. Three callbacks share a Transfer on Get's
 * stack. The header callback keeps the last status line, the body callback passes 200 bodies to
 * the caller and refuses any other status, and the progress callback aborts once the context is
 * cancelled. Get then turns the outcome into a status, kErrCancelled or libcurl's error text.
 */
#include "pull/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/strings.h"
#include "netutil/curl.h"

namespace skerrywick::pull {
namespace {

using common::Cat;

// Only the codes listed get a phrase; any other code gets the empty string, and Get then reports
// the bare number.
const char* ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Reached by every callback through libcurl's user pointer, so it must outlive the transfer loop
// in Get.
struct Transfer {
  CURL* easy = nullptr;
  const common::Context* ctx = nullptr;
  const BodyFn* body = nullptr;
  std::string status_line;  // of the last response head
  bool not_ok = false;      // a status other than 200: its body is not read
  bool stopped = false;     // the body function asked to stop
};

// When redirects are followed, each response head has its own status line, so the last head wins.
// For example, "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found", and "HTTP/2 200\r\n" gives just
// "200".
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    t->status_line = sp == std::string_view::npos ? std::string() : std::string(common::TrimSpace(line.substr(sp + 1)));
  }
  return size * count;
}

// Returning less than the size offered makes libcurl end with CURLE_WRITE_ERROR, which Get accepts
// as a normal end through not_ok or stopped.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->not_ok = true;
    return 0;
  }
  if (!(*t->body)(std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

// A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->cancelled() ? 1 : 0;
}

using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

common::Result<HttpStatus> Get(const common::Context& ctx, const HttpGet& req, const BodyFn& body) {
  netutil::CurlGlobalInit();
  if (ctx.cancelled()) return common::Fail(kErrCancelled);
  netutil::CurlEasy easy = netutil::NewCurlEasy();
  MultiPtr multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return common::Fail("cannot create an HTTP handle");
  CURL* h = easy.get();

  Transfer t{.easy = h, .ctx = &ctx, .body = &body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers(nullptr, &curl_slist_free_all);
  // release hands the list to curl_slist_append, and reset takes ownership of the head it returns.
  for (const auto& line : req.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!req.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
    // An empty proxy string turns proxies off for the socket path.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROXY, netutil::kCurlNoProxyHosts);
  }
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // With a 10000 ms timeout and a deadline 3 s away, the limit is 3000 ms. A deadline that has
  // already passed is clamped to 1 ms, because 0 would mean no limit.
  auto timeout = req.timeout;
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    timeout = timeout.count() > 0 ? std::min(timeout, left) : left;
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  {
    // Declared after the handles, so it is gone before they are.
    auto wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return common::Fail(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (ctx.cancelled()) {
        cancelled = true;
        break;
      }
      // Waits up to a second. curl_multi_wakeup from the cancel callback ends the wait early.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // If the loop broke on cancellation, there may be no DONE message, and rc stays CURLE_OK.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled()) return common::Fail(kErrCancelled);

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A write error that our own callbacks caused is a finished request, not a transport failure.
  bool finished = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.not_ok || t.stopped));
  if (!finished) {
    return common::Fail(netutil::CurlErrorText(errbuf, rc));
  }
  HttpStatus status{.code = static_cast<int>(code), .text = t.status_line};
  // For example, "404" becomes "404 Not Found" and "418" stays "418".
  if (status.text.empty() || status.text.find(' ') == std::string::npos) {
    const char* reason = ReasonPhrase(status.code);
    status.text = *reason ? Cat(status.code, " ", reason) : std::to_string(status.code);
  }
  return status;
}

}  // namespace skerrywick::pull
