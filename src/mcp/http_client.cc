/*
 * Performs single GET requests with libcurl, using one easy handle per call. Get configures the
 * handle and streams the body into a BodySink through OnBody, which enforces the size limit or
 * drops the body. OnProgress aborts the transfer once Shutdown has set shut_down_. The libcurl
 * result, the sink's flags and the status then decide between a response, kErrShutDown,
 * kErrReadBody and a plain error.
 */
#include "mcp/http_client.h"

#include <curl/curl.h>

#include "common/strings.h"
#include "netutil/curl.h"

namespace skerrywick::mcp {
namespace {

struct BodySink {
  std::string body;
  std::size_t max = 0;
  bool read_body = true;
  bool dropped = false;    // the body was cut off on purpose (status only)
  bool too_large = false;  // the body passed the limit
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * count;
  if (!sink->read_body) {
    sink->dropped = true;
    return 0;  // ends the transfer; the status is already known
  }
  // body never grows past max, so the subtraction cannot wrap. With max 10, 8 bytes held and 3
  // arriving, 3 > 2 refuses the chunk. Returning fewer bytes than given makes libcurl stop with a
  // write error.
  if (len > sink->max - sink->body.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// Aborts the transfer once the client is shut down.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds timeout, std::size_t max_body)
    : timeout_(timeout), max_body_(max_body) {
  netutil::CurlGlobalInit();
}

void CurlHttpClient::Shutdown() { shut_down_.store(true); }

common::Result<HttpResponse> CurlHttpClient::Get(const std::string& url, bool read_body) {
  std::string where = common::Cat("Get ", common::Quote(RedactURL(url)), ": ");
  // This is checked before a handle is made, so after Shutdown no request is attempted.
  if (shut_down_.load()) return common::Fail(common::Error(kErrShutDown, where + kErrShutDown.text));
  netutil::CurlEasy curl = netutil::NewCurlEasy();
  if (!curl) return common::Fail(where + "cannot create an HTTP handle");
  CURL* h = curl.get();
  // libcurl writes into errbuf during curl_easy_perform, so it must stay alive until then.
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.max = max_body_;
  sink.read_body = read_body;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The backend runs on this machine: a proxy must not see (or answer) its API.
  curl_easy_setopt(h, CURLOPT_NOPROXY, netutil::kCurlNoProxyHosts);
  // The path goes out as built: "/./" and "/../" are not folded by the client.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &shut_down_);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A write error caused by the deliberate drop is the status-only success; the status was read
  // after perform.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.dropped)) {
    return HttpResponse{status, read_body ? std::move(sink.body) : std::string()};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return common::Fail(common::Error(kErrShutDown, where + kErrShutDown.text));
  std::string cause = netutil::CurlErrorText(errbuf, rc);
  if (sink.too_large) {
    return common::Fail(common::Error(
        kErrReadBody, common::Cat(where, "the response body is larger than ", max_body_,
                                  " bytes; ask for less (a smaller limit or a shorter time range)")));
  }
  // A nonzero status means a response arrived, so the failure happened while its body was being
  // read.
  if (status != 0) return common::Fail(common::Error(kErrReadBody, where + cause));
  return common::Fail(where + cause);
}

std::string RedactURL(std::string_view url) {
  // The query and fragment are cut first, so a '/' or '@' inside them cannot affect the authority
  // search.
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t auth_start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) auth_start = scheme + 3;
  std::size_t auth_end = url.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string out(url);
  std::size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at != std::string_view::npos) out.erase(auth_start, at + 1);
  return out;
}

}  // namespace skerrywick::mcp
