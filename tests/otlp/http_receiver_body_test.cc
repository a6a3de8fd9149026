// OTLP/HTTP requests whose body cannot be read, over a real socket: the
// receiver's own 400 and log line, not the server's generic reply.

#include <gtest/gtest.h>

#include "fake_store.h"
#include "otlp/http_receiver.h"
#include "support/raw_client.h"

namespace skerrywick::otlp {
namespace {

using skerrywick::testing::RawClient;
using testing::FakeStore;
using testing::LogCapture;

TEST(HttpReceiverBody, UnreadableBodiesGetTheReceiversReply) {
  FakeStore store;
  LogCapture logs;
  auto lis = netutil::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(lis);
  // Serving runs the receiver on its own thread; r.port is the port the system picked, which each
  // raw client dials.
  testing::Serving<HTTPReceiver> r(NewHTTPReceiver("127.0.0.1:14318", &store, &store, {}, {}, {}), std::move(*lis));

  struct Case {
    const char* name;
    std::string request;
    bool stop_sending;  // the client ends its side after what it sent
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {"broken chunked framing",
       "POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\nnot-a-size\r\n",
       false, 400, "Failed to read body: malformed chunked encoding\n",
       "[OTLP/HTTP] Logs: failed to read request body: malformed chunked encoding"},
      {"client stops mid-body",
       "POST /v1/traces HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\nContent-Length: 100\r\n\r\n"
       "\x0a\x02",
       true, 400, "Failed to read body: unexpected EOF\n",
       "[OTLP/HTTP] Traces: failed to read request body: unexpected EOF"},
      // The checks before the body keep their order.
      {"unknown path", "POST /v1/other HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab", true, 404,
       "404 page not found\n", ""},
      {"wrong method", "PUT /v1/metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab", true, 405,
       "Method not allowed\n", ""},
  };
  // A fresh RawClient per case gives each case its own connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(r.port);
    ASSERT_TRUE(client.Send(c.request));
    // Half-closing lets the server see end of input after 2 of the 100 promised bytes, which
    // yields the unexpected EOF; the 404 and 405 cases half-close too, and their replies show path
    // and method checks come before body reading.
    if (c.stop_sending) client.CloseWrite();
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // Every reply here, 404 and 405 included, is plain text.
    EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");
    // An empty log means the case expects no particular line.
    if (!c.log.empty()) { EXPECT_TRUE(logs.Has(c.log)); }
  }
  // None of the cases stores a record.
  EXPECT_TRUE(store.Copy(store.logs).empty());
  EXPECT_TRUE(store.Copy(store.spans).empty());
}

}  // namespace
}  // namespace skerrywick::otlp
