/*
 * Exercises the HTTP server end to end over real sockets. Each test starts a TestServer around a
 * handler, drives it with a RawClient that writes hand-built request bytes, and checks status,
 * lowercased header names and body of the parsed replies. Echo reflects the parsed request back as
 * text, so tests can see how the server split targets, queries, peers and bodies. Later groups
 * cover streaming, size limits and deadlines, Shutdown and its error values, and TLS, where a
 * fixture makes throwaway certificates with the openssl command and checks them with libcurl.
 */
#include "netutil/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <vector>

#include "http_test_util.h"

namespace skerrywick::netutil {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::Eventually;
using testing::RawClient;
using testing::TestServer;

// Answers with what it received, one field per line.
void Echo(const HttpRequest& req, ResponseWriter& w) {
  // The method also goes into a header, so tests can check it from the head alone, as the PROPFIND
  // case does.
  w.SetHeader("Content-Type", "text/plain");
  w.SetHeader("X-Method", req.method);
  // Each field starts on a new line, so tests can match substrings like "\npath=/b\n" without
  // touching a neighbour. Body comes last, so ends_with checks it byte for byte. x-TEST is looked
  // up in mixed case, and the x-test=one check expects it to find the X-Test request header.
  std::string out = common::Cat("method=", req.method, "\ntarget=", req.target, "\npath=", req.path,
                                "\nquery=", req.raw_query, "\nip=", req.remote_ip, "\naddr=", req.remote_addr,
                                "\nx-test=", req.Header("x-TEST"), "\nbody=", req.body);
  (void)w.Write(200, out);
}

// One RawClient serves every request here, so each step also checks that the previous reply left
// the connection usable.
TEST(HttpServer, RequestsOnOneConnection) {
  TestServer s(Echo);
  ASSERT_TRUE(s.ok()) << s.create_error;
  RawClient c(s.port);
  ASSERT_TRUE(c.ok());

  // %2F stays encoded in path, and query keeps the text after '?' as sent, so the path is expected
  // to be cut from the raw target without percent-decoding.
  auto get = c.RoundTrip("GET /api/x%2Fy?limit=5&q=a%20b HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_NE(get->body.find("method=GET\ntarget=/api/x%2Fy?limit=5&q=a%20b\npath=/api/x%2Fy\nquery=limit=5&q=a%20b"),
            std::string::npos)
      << get->body;
  // The client connects over loopback, so ip is the bare address and addr adds ":port".
  EXPECT_NE(get->body.find("\nip=127.0.0.1\naddr=127.0.0.1:"), std::string::npos) << get->body;
  EXPECT_NE(get->body.find("x-test=one"), std::string::npos);
  EXPECT_EQ(get->headers["content-type"], "text/plain");
  EXPECT_EQ(get->headers["x-method"], "GET");
  // A Date header is expected on every reply, while an HTTP/1.1 reply that keeps the connection
  // carries no Connection header.
  EXPECT_TRUE(get->headers.count("date"));
  EXPECT_FALSE(get->headers.count("connection"));

  // A raw body with NUL bytes, on the same connection.
  std::string body("a\0b\r\nc", 6);
  // Content-Length is body.size(), which is 6, because the (pointer, length) constructor keeps the
  // embedded NUL that a plain string literal would stop at.
  auto post = c.RoundTrip(common::Cat("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Length: ", body.size(),
                                      "\r\n\r\n", body));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_TRUE(post->body.ends_with("\nbody=" + body));

  // An unknown method and a chunked request body.
  auto propfind = c.RoundTrip(
      "PROPFIND /dav HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Chunks of size 3 and 2 are joined into "abcde", and the zero-size chunk ends the body.
  ASSERT_TRUE(propfind);
  EXPECT_EQ(propfind->headers["x-method"], "PROPFIND");
  EXPECT_TRUE(propfind->body.ends_with("\nbody=abcde"));

  // Two pipelined requests in one write, answered in order.
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both requests go out in one send, so the second must stay buffered while the first is served.
  // Reading the replies in order checks that neither is lost or swapped.
  auto one = c.ReadResponse();
  auto two = c.ReadResponse();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->body.find("path=/one\n"), std::string::npos);
  EXPECT_NE(two->body.find("path=/two\n"), std::string::npos);
}

// Covers what the writer fills in when the handler leaves things out, header sanitising, a
// bodiless status, and HEAD.
TEST(HttpServer, DefaultsAndHead) {
  TestServer s([](const HttpRequest& req, ResponseWriter& w) {
    // Returning without writing still produces an answer: 200 with Content-Length 0 and no
    // Content-Type.
    if (req.path == "/nothing") return;  // writes nothing
    if (req.path == "/untyped") {
      // A name containing CR LF is expected to be dropped. A CR LF inside a value becomes two
      // spaces ("a  Injected: yes"), so neither can start a header line of its own.
      w.SetHeader("Bad\r\nName", "x");
      w.SetHeader("X-Split", "a\r\nInjected: yes");
      (void)w.Write(201, "plain");
      return;
    }
    if (req.path == "/nocontent") {
      (void)w.Write(204, "ignored");
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write(200, "{\"ok\":true}\n");
  });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);

  auto nothing = c.RoundTrip("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->headers["content-length"], "0");
  EXPECT_FALSE(nothing->headers.count("content-type"));

  auto untyped = c.RoundTrip("GET /untyped HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 201);
  // With no Content-Type from the handler, the reply defaults to text/plain; charset=utf-8.
  EXPECT_EQ(untyped->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(untyped->headers["x-split"], "a  Injected: yes");
  EXPECT_FALSE(untyped->headers.count("injected"));
  EXPECT_EQ(untyped->body, "plain");

  auto nocontent = c.RoundTrip("DELETE /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(nocontent);
  EXPECT_EQ(nocontent->status, 204);
  EXPECT_FALSE(nocontent->headers.count("content-length"));

  // HEAD: the headers of the reply, no body; the connection stays usable.
  auto head = c.RoundTrip("HEAD /json HTTP/1.1\r\nHost: h\r\n\r\n", /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 12 is {"ok":true} (11 bytes) plus the newline, the size the matching GET reply has.
  EXPECT_EQ(head->headers["content-length"], "12");
  EXPECT_EQ(head->headers["content-type"], "application/json");
  auto after = c.RoundTrip("GET /json HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "{\"ok\":true}\n");
}

TEST(HttpServer, ConnectionHandling) {
  TestServer s(Echo);
  ASSERT_TRUE(s.ok());
  {
    // HTTP/1.0 without keep-alive: the server closes after the reply.
    RawClient c(s.port);
    // HTTP/1.0 needs no Host header. Without keep-alive, the reply says close and the socket then
    // reaches EOF.
    auto r = c.RoundTrip("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // HTTP/1.0 asking for keep-alive gets it.
    RawClient c(s.port);
    auto r = c.RoundTrip("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "keep-alive");
    auto again = c.RoundTrip("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("path=/b\n"), std::string::npos);
  }
  {
    // HTTP/1.1 "Connection: close".
    RawClient c(s.port);
    auto r = c.RoundTrip("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// Every case in the table must be rejected before the handler runs (calls stays 0), and each
// rejection must also close the connection.
TEST(HttpServer, LimitsAndMalformedRequests) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // A body may be at most 1024 bytes and the head at most 4096, small enough to keep the cases
  // short.
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 4096;
  TestServer s(
      [&](const HttpRequest& req, ResponseWriter& w) {
        ++calls;
        (void)w.Write(200, common::Cat("len=", req.body.size()));
      },
      opts);
  ASSERT_TRUE(s.ok());

  struct Case {
    const char* name;
    std::string request;
    // The status the server must answer for this request.
    int want;
  } cases[] = {
      {"content-length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\nabc", 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             // Each chunk is 0x200 = 512 bytes, so four make 2048, twice the limit even though no
             // single chunk crosses it.
             for (int i = 0; i < 4; ++i) chunks += "200\r\n" + std::string(512, 'x') + "\r\n";
             return chunks + "0\r\n\r\n";
           }(),
       413},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'y') + "\r\n\r\n", 431},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"target without its leading slash", "GET api/health HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"asterisk target for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority target", "CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
  };
  // A fresh client per case, since each rejection ends its connection. The Content-Length case
  // expects 413 from the declared size alone, as only three body bytes follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(r->headers["connection"], "close");
    if (c.want == 413) {
      EXPECT_EQ(r->body, "http: request body too large\n");
    }
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 0);

  // At the limit it passes; "Expect: 100-continue" is answered before the body.
  RawClient client(s.port);
  // A body of exactly max_body_bytes is accepted, so the limit is inclusive.
  auto exact = client.RoundTrip("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'z'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "len=1024");
  // With Expect: 100-continue the client sends only the head. ReadHead takes the interim 100
  // reply, and only then is the body sent and the final reply read.
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = client.ReadHead();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(client.Send("abc"));
  auto done = client.ReadResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "len=3");
}

// A throwing handler is expected to produce a 500 and a closed connection.
TEST(HttpServer, HandlerExceptionAnswers500) {
  TestServer s([](const HttpRequest&, ResponseWriter&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServer, StreamingChunksArriveAtOnce) {
  // first_read holds the handler after the first event until the client has read it. This proves
  // chunks reach the client as they are written, not when the handler returns.
  std::latch first_read(1);
  std::atomic<bool> handler_done{false};
  TestServer s([&](const HttpRequest& req, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Connection", "keep-alive");
    EXPECT_TRUE(w.BeginStream(200));
    EXPECT_TRUE(w.WriteChunk("event: log\ndata: 1\n\n"));
    EXPECT_TRUE(w.WriteChunk(""));  // no-op, does not end the stream
    first_read.wait();              // the client saw the first event while we are still running
    EXPECT_TRUE(w.WriteChunk("event: log\ndata: 2\n\n"));
    handler_done = true;
  });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  ASSERT_TRUE(c.Send("GET /api/logs/stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // On HTTP/1.1, BeginStream is expected to use chunked transfer encoding.
  EXPECT_EQ(head->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  EXPECT_EQ(head->headers["connection"], "keep-alive");  // the handler's own header reaches the wire
  auto first = c.ReadChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "event: log\ndata: 1\n\n");
  // The first chunk was read while the handler is still blocked on the latch.
  EXPECT_FALSE(handler_done.load());
  first_read.count_down();
  auto second = c.ReadChunk();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "event: log\ndata: 2\n\n");
  // The empty chunk is the terminating zero-size chunk, sent after the handler returns.
  auto last = c.ReadChunk();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  // Keep-alive after a stream.
  ASSERT_TRUE(c.Send("HEAD /api/logs/stream HTTP/1.1\r\nHost: h\r\n\r\n"));
}

// The client leaves right after reading the head. The handler polls Closed() and stopping() until
// one turns true, then tries more writes.
TEST(HttpServer, StreamNoticesClientGone) {
  std::atomic<bool> ended{false};
  TestServer s([&](const HttpRequest&, ResponseWriter& w) {
    (void)w.BeginStream(200);
    while (!w.Closed() && !w.stopping()) std::this_thread::sleep_for(10ms);
    // The chain is true only if all three writes succeed and Closed() is still false. EXPECT_FALSE
    // therefore requires at least one of these to show the loss.
    EXPECT_FALSE(w.WriteChunk("x") && w.WriteChunk("y") && w.WriteChunk("z") && !w.Closed());
    ended = true;
  });
  ASSERT_TRUE(s.ok());
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadHead());
  }
  // The client went out of scope above, closing its socket. Eventually polls until the handler has
  // finished.
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

// HTTP/1.0 has no chunked encoding, so the stream is expected to go out raw and end by closing the
// connection. The keep-alive request is overridden to close, and the body reads as "abcdef" up to
// EOF.
TEST(HttpServer, HttpOneZeroStreamEndsWithClose) {
  TestServer s([](const HttpRequest&, ResponseWriter& w) {
    (void)w.BeginStream(200);
    (void)w.WriteChunk("abc");
    (void)w.WriteChunk("def");
  });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  auto r = c.RoundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_FALSE(r->headers.count("transfer-encoding"));
  EXPECT_EQ(r->body, "abcdef");
}

TEST(HttpServer, DualStackListenerSeesIPv4Peer) {
  TestServer s(Echo, {}, ":0");
  ASSERT_TRUE(s.ok()) << s.create_error;
  RawClient c(s.port);
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\nip=127.0.0.1\naddr=127.0.0.1:"), std::string::npos) << r->body;
}

TEST(HttpServer, PeerOverrideStandsForARemoteMachine) {
  // peer_ip_override replaces the real peer in the request. As an IPv6 address it is bracketed in
  // addr before ":port".
  TestServer s(Echo, ServerOptions{.peer_ip_override = "2001:db8::7"});
  ASSERT_TRUE(s.ok()) << s.create_error;
  RawClient c(s.port);
  auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\nip=2001:db8::7\naddr=[2001:db8::7]:"), std::string::npos) << r->body;
}

// silent never sends, partial stops inside a header, and used completes one request and then
// idles. All three are expected to be closed by the one-second timeouts.
TEST(HttpServer, IdleTimeoutClosesSilentConnections) {
  ServerOptions opts;
  opts.idle_timeout = 1s;
  opts.header_timeout = 1s;
  TestServer s(Echo, opts);
  ASSERT_TRUE(s.ok());
  RawClient silent(s.port);
  RawClient partial(s.port);
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost:"));
  RawClient used(s.port);
  ASSERT_TRUE(used.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_TRUE(used.WaitClosed());
}

TEST(HttpServer, AbsoluteAndAsteriskTargets) {
  TestServer s(Echo);
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  // An absolute-form target is reduced to its path and query.
  auto absolute = c.RoundTrip("GET http://h/api/x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(absolute);
  EXPECT_NE(absolute->body.find("\npath=/api/x\nquery=y=1\n"), std::string::npos) << absolute->body;
  // OPTIONS accepts "*" and passes it on as the path, unlike the GET * case rejected in the limits
  // table.
  auto options = c.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_NE(options->body.find("\npath=*\n"), std::string::npos) << options->body;
}

TEST(HttpServer, OversizedHeaderLineAnswers431) {
  TestServer s(Echo);  // default limits: 1 MiB of headers in all
  ASSERT_TRUE(s.ok());
  // 64 << 10 is 65536. All three sizes are under the 1 MiB total, yet each is answered 431, while
  // 60000 passes below. So a single header line has its own, smaller limit.
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{100000}, std::size_t{900000}}) {
    SCOPED_TRACE(size);
    RawClient c(s.port);
    auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(size, 'v') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->headers["connection"], "close");
  }
  // A long header value below that still passes.
  RawClient c(s.port);
  auto ok = c.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\nX-Test: " + std::string(60000, 'v') + "\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, HeaderDeadlineCoversTheWholeHeader) {
  ServerOptions opts;
  opts.idle_timeout = 60s;  // progress alone would keep the connection for a minute
  // The header deadline counts from the start of the head, not from the last byte received.
  opts.header_timeout = 300ms;
  TestServer s(Echo, opts);
  ASSERT_TRUE(s.ok());
  RawClient slow(s.port);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  // One header byte at a time; the server closes the connection while bytes keep coming.
  bool closed = false;
  // Sends one byte at most every 50ms, for up to 20s. A timeout reset by each byte would never
  // fire, so a close here shows the 300ms deadline covers the whole header.
  for (auto end = Clock::now() + 20s; !closed && Clock::now() < end;) {
    if (!slow.Send("X")) break;
    closed = slow.WaitClosed(50ms);
  }
  EXPECT_TRUE(closed);
  // A prompt request is not affected.
  RawClient prompt(s.port);
  auto r = prompt.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The write deadline counts from the last progress: a client that stops
// reading is cut off and the handler's write fails; a slow reader whose whole
// reply takes longer than the deadline still gets all of it.
TEST(HttpServer, WriteDeadlineCutsClientThatStopsReading) {
  // 12 << 20 is 12 MiB, large enough that the write cannot finish unless the client keeps reading.
  constexpr std::size_t kReply = 12 << 20;
  std::mutex mu;
  // Each handler run appends one Status from its own thread, so access goes through mu.
  std::vector<Status> results;
  ServerOptions opts;
  opts.write_timeout = 2500ms;
  TestServer s(
      [&](const HttpRequest&, ResponseWriter& w) {
        Status st = w.Write(200, std::string(kReply, 'r'));
        std::lock_guard lock(mu);
        results.push_back(st);
      },
      opts);
  ASSERT_TRUE(s.ok());
  auto written = [&] {
    std::lock_guard lock(mu);
    return results.size();
  };

  // stuck sends its request and never reads. After 2500ms without progress, the handler's Write
  // must fail with kErrConnClosed.
  RawClient stuck(s.port, 4096);
  ASSERT_TRUE(stuck.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return written() == 1; }, 30s));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(results[0]);
    EXPECT_TRUE(results[0].error().Is(kErrConnClosed)) << results[0].error().message();
  }

  // slow reads at most 64 KiB per piece after a 20ms sleep. 12 MiB is 192 pieces, about 3.8s of
  // sleeping, well past the 2500ms deadline, yet each read counts as progress so the reply must
  // arrive whole.
  RawClient slow(s.port, 64 << 10);
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = slow.ReadHead();
  ASSERT_TRUE(head);
  std::size_t got = 0;
  while (got < kReply) {
    std::this_thread::sleep_for(20ms);
    auto piece = slow.ReadN(std::min<std::size_t>(64 << 10, kReply - got));
    ASSERT_TRUE(piece) << "cut off after " << got << " bytes";
    got += piece->size();
  }
  ASSERT_TRUE(Eventually([&] { return written() == 2; }));
  std::lock_guard lock(mu);
  // The slow reader's Write must report success.
  EXPECT_TRUE(results[1]);
}

// With handle_body_errors the handler answers bodies that cannot be read;
// without it the server answers 400 itself (the malformed-request table above).
TEST(HttpServer, HandlerAnswersUnreadableBodies) {
  ServerOptions opts;
  opts.handle_body_errors = true;
  // The short idle timeout is what ends the stalled-body case with "i/o timeout".
  opts.idle_timeout = 500ms;
  TestServer s(
      [](const HttpRequest& req, ResponseWriter& w) {
        // body_error is set when the body could not be read in full, and body keeps what arrived
        // first. For example, 3 bytes "abc" before the bad chunk size "zz".
        if (!req.body_error.empty()) {
          // The expected texts end in "\n" that the message lacks, so WritePlainError adds it.
          // Each such reply must also close the connection.
          WritePlainError(w, 400, common::Cat("body failed: ", req.body_error, " after ", req.body.size(), " bytes"));
          return;
        }
        (void)w.Write(200, "ok");
      },
      opts);
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* name;
    std::string request;
    bool close_write;  // the client stops sending after the request
    std::string want;
  } cases[] = {
      {"broken chunk framing",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", false,
       "body failed: malformed chunked encoding after 3 bytes\n"},
      {"client stops mid-body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd", true,
       "body failed: unexpected EOF after 4 bytes\n"},
      {"body stalls", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd", false,
       "body failed: i/o timeout after 4 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    ASSERT_TRUE(client.Send(c.request));
    // Half-closing the socket makes the server see EOF after 4 of the 10 announced bytes.
    if (c.close_write) client.CloseWrite();
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

// ---- Shutdown ----

TEST(HttpServerShutdown, IdleConnectionsCloseAtOnce) {
  TestServer s(Echo);
  ASSERT_TRUE(s.ok());
  RawClient idle(s.port);
  ASSERT_TRUE(idle.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawClient silent(s.port);  // connected, never sent anything

  // Idle connections do not hold the shutdown until its deadline.
  auto st = s.server->Shutdown(Clock::now() + 60s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  // serve_result holds what Serve returned. After Shutdown that is kErrServerClosed with the exact
  // message below.
  auto served = s.serve_result.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(kErrServerClosed));
  EXPECT_EQ(served.error().message(), "http: Server closed");

  // No new connections, and Serve refuses to start again.
  RawClient late(s.port);
  // A late client must either fail to connect or get no reply.
  EXPECT_FALSE(late.ok() && late.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto l = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(l);
  // Serve on a new listener is refused once the server has shut down.
  auto again = s.server->Serve(std::move(l->listener));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrServerClosed));
}

TEST(HttpServerShutdown, RequestInFlightFinishes) {
  std::latch entered(1);
  TestServer s([&](const HttpRequest&, ResponseWriter& w) {
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    (void)w.Write(200, "finished");
  });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Shutdown starts only after the handler has begun, so it must wait for the 300ms sleep. The
  // reply then says close.
  entered.wait();
  auto st = s.server->Shutdown(Clock::now() + 30s);
  EXPECT_TRUE(st) << st.error().message();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->headers["connection"], "close");
}

TEST(HttpServerShutdown, EndlessStreamIsCutAtDeadline) {
  std::atomic<bool> streaming{false}, ended{false}, saw_stopping{false};
  std::atomic<int> failed_writes{0};
  TestServer s([&](const HttpRequest&, ResponseWriter& w) {
    (void)w.BeginStream(200);
    streaming = true;
    // Ignores stopping(): only a failing write ends it.
    while (w.WriteChunk("tick\n")) {
      // Records whether stopping() turned true while the stream kept running.
      saw_stopping = saw_stopping || w.stopping();
      std::this_thread::sleep_for(20ms);
    }
    ++failed_writes;
    EXPECT_TRUE(w.Closed());
    ended = true;
  });
  ASSERT_TRUE(s.ok());
  RawClient c(s.port);
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return streaming.load(); }));

  // Shutdown must block until the 300ms deadline, then return kErrDeadlineExceeded and cut the
  // stream. That makes exactly one WriteChunk fail, after which Closed() is true.
  auto deadline = Clock::now() + 300ms;
  auto st = s.server->Shutdown(deadline);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
  EXPECT_TRUE(saw_stopping.load());
  EXPECT_EQ(failed_writes.load(), 1);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServerShutdown, DestroyWaitsForHandlers) {
  // The flag is held through a shared_ptr copied into the handler, so the handler keeps its own
  // reference to it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> streaming{false};
  int port = 0;
  {
    TestServer s([&, ended](const HttpRequest&, ResponseWriter& w) {
      (void)w.BeginStream(200);
      streaming = true;
      while (!w.Closed()) std::this_thread::sleep_for(10ms);
      *ended = true;
    });
    ASSERT_TRUE(s.ok());
    port = s.port;
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return streaming.load(); }));
    // The shutdown gives up at once; the handler still runs.
    auto st = s.server->Shutdown(Clock::now());
    EXPECT_FALSE(st);
    // Serve must have returned before the server object is destroyed.
    s.serve_result.wait();
    s.server.reset();  // joins the connection thread
    // ended must already be true, so destroying the server waited for the handler, which leaves
    // only once its connection is closed.
    EXPECT_TRUE(ended->load());
  }
}

// ---- TLS ----

class TlsFixture : public ::testing::Test {
 protected:
  // Makes a per-process directory named with the pid, holding two self-signed P-256 pairs for
  // localhost and 127.0.0.1. "b" is used only for the mismatched-key case.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("netutil-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto make = [](const std::string& name) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                        (dir_ / (name + ".key")).string() + " -out " + (dir_ / (name + ".crt")).string() +
                        " >/dev/null 2>&1";
      // std::system returns 0 when the command succeeds. Any failure leaves ok_ false, and SetUp
      // then skips every test in the fixture.
      return std::system(cmd.c_str()) == 0;
    };
    ok_ = make("a") && make("b");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make a certificate";
  }
  static std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // GET over libcurl; returns the status, or -1 when the transfer failed.
  static long CurlGet(const std::string& url, std::string* body, bool tls_max_11 = false) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Trusting a.crt as the CA lets curl verify the self-signed server certificate.
    curl_easy_setopt(curl, CURLOPT_CAINFO, Path("a.crt").c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // Limits the client to TLS 1.0 through 1.1.
    if (tls_max_11) curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
    // Unary + turns the captureless lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, sz * n);
      return sz * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    CURLcode rc = curl_easy_perform(curl);
    long status = -1;
    // status stays -1 unless the transfer succeeded.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
  }

  static inline std::filesystem::path dir_;
  static inline bool ok_ = false;
};

TEST_F(TlsFixture, RoundTripAndPlainClientFails) {
  ServerOptions opts;
  opts.tls = TlsFiles{Path("a.crt"), Path("a.key")};
  TestServer s(
      [](const HttpRequest& req, ResponseWriter& w) {
        (void)w.Write(200, common::Cat("tls=", req.tls ? "yes" : "no", " body=", req.body));
      },
      opts);
  ASSERT_TRUE(s.ok()) << s.create_error;

  std::string body;
  // The URL uses localhost so the name matches the certificate.
  EXPECT_EQ(CurlGet(common::Cat("https://localhost:", s.port, "/x"), &body), 200);
  EXPECT_EQ(body, "tls=yes body=");

  // A plain HTTP client gets no served reply, only the refusal.
  std::string plain;
  // Plain HTTP to the TLS port must not reach the handler, so the body carries no "tls=".
  long status = CurlGet(common::Cat("http://127.0.0.1:", s.port, "/x"), &plain);
  EXPECT_NE(status, 200);
  EXPECT_EQ(plain.find("tls="), std::string::npos);

  // Clients limited to TLS 1.1 are refused by the handshake.
  std::string old;
  // -1 means the transfer failed, as expected when the handshake refuses TLS 1.1.
  EXPECT_EQ(CurlGet(common::Cat("https://localhost:", s.port, "/x"), &old, /*tls_max_11=*/true), -1);
}

TEST_F(TlsFixture, CreateFailsOnBadFiles) {
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {Path("missing.crt"), Path("a.key"), "open " + Path("missing.crt") + ": no such file or directory"},
      {Path("a.crt"), Path("missing.key"), "open " + Path("missing.key") + ": no such file or directory"},
      {Path("a.key"), Path("a.key"), "tls: failed to load certificate chain from " + Path("a.key")},
      {Path("a.crt"), Path("a.crt"), "tls: failed to load private key from " + Path("a.crt")},
      {Path("a.crt"), Path("b.key"), "tls: private key does not match public key"},
  };
  // Create alone must fail on each bad pair. Messages are compared by prefix, so only their start
  // is checked.
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.tls = TlsFiles{c.cert, c.key};
    auto srv = HttpServer::Create([](const HttpRequest&, ResponseWriter&) {}, opts);
    ASSERT_FALSE(srv) << c.want;
    EXPECT_TRUE(srv.error().message().starts_with(c.want)) << srv.error().message();
  }
}

}  // namespace
}  // namespace skerrywick::netutil
