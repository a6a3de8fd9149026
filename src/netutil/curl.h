// What every libcurl client of this system sets up alike. Header only: the
// clients link libcurl themselves.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

namespace skerrywick::netutil {

// Hosts that are never reached through a proxy from the environment: this
// machine's own, whose traffic a proxy must not see (or answer).
inline constexpr const char* kCurlNoProxyHosts = "localhost,127.0.0.0/8,::1";

// libcurl's process-wide set-up; runs once, before the first handle.
inline void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle, cleaned up when it goes.
using CurlEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
inline CurlEasy NewCurlEasy() { return CurlEasy(curl_easy_init(), &curl_easy_cleanup); }

// Why a transfer failed: the error buffer's text when libcurl wrote one,
// else the text of its code.
inline std::string CurlErrorText(const char* errbuf, CURLcode rc) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace skerrywick::netutil
