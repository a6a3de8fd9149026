// A blocking HTTP/1.1 client over a raw TCP socket to 127.0.0.1, for tests
// that need to see (or send) exactly what travels on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace skerrywick::testing {

struct RawResponse {
  int status = 0;
  std::string head;                            // status line and headers
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
};

// A blocking TCP client with read time-outs.
class RawClient {
 public:
  // `rcvbuf` > 0 caps the socket's receive buffer (for a client that stops
  // reading and should stall the server soon).
  explicit RawClient(int port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Ends the sending side (the server reads end of input); replies can still
  // be read.
  bool CloseWrite() { return shutdown(fd_, SHUT_WR) == 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer; false on EOF, error or time-out.
  bool Fill(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // True when the server closed the connection (EOF or reset) within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      if (!Fill(std::chrono::milliseconds(100)) && eof_) break;
    }
    return eof_;
  }

  // Reads until `needle` is in the buffer; false when the peer closed or
  // `limit` passed first.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return false;
    }
    return true;
  }

  // Reads until the peer closes; false when `limit` passed first.
  bool ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)Fill(left);
    }
    return true;
  }

  // What has been read and not yet consumed.
  const std::string& buffered() const { return buf_; }

  // Reads one response head; the body is left in the buffer.
  std::optional<RawResponse> ReadHead() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::sscanf(r.head.c_str(), "HTTP/%*d.%*d %d", &r.status);
    std::size_t pos = r.head.find("\r\n") + 2;
    while (pos < r.head.size() - 2) {
      std::size_t eol = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers[common::AsciiLower(line.substr(0, colon))] =
            std::string(common::TrimSpace(std::string_view(line).substr(colon + 1)));
      }
      pos = eol + 2;
    }
    return r;
  }

  // Reads exactly `n` bytes.
  std::optional<std::string> ReadN(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One chunk of a chunked body; empty at the last chunk.
  std::optional<std::string> ReadChunk() {
    std::size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    buf_.erase(0, eol + 2);
    auto data = ReadN(size + 2);
    if (!data) return std::nullopt;
    return data->substr(0, size);
  }

  // A whole response; `head_request` when it answers HEAD (no body).
  std::optional<RawResponse> ReadResponse(bool head_request = false) {
    auto r = ReadHead();
    if (!r || head_request || r->status == 204 || r->status == 304 || r->status / 100 == 1) return r;
    if (auto te = r->headers.find("transfer-encoding"); te != r->headers.end() && te->second == "chunked") {
      for (;;) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->body += *c;
      }
    } else if (auto cl = r->headers.find("content-length"); cl != r->headers.end()) {
      auto b = ReadN(std::stoul(cl->second));
      if (!b) return std::nullopt;
      r->body = *b;
    } else {
      while (Fill()) {
      }
      r->body = buf_;
      buf_.clear();
    }
    return r;
  }

  // Sends a request and reads its response.
  std::optional<RawResponse> RoundTrip(std::string_view request, bool head_request = false) {
    if (!Send(request)) return std::nullopt;
    return ReadResponse(head_request);
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace skerrywick::testing
