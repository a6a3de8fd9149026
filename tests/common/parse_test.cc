// URL references and cancellation callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/context.h"
#include "common/url.h"

namespace skerrywick::common {
namespace {

using namespace std::chrono_literals;

TEST(URL, ParseAndWrite) {
  // The scheme is kept as written in the field but lowercased by String(); spaces become %20, and
  // the existing %41 escape is kept as given.
  auto u = ParseURL("HTTP://user@Host:9090/a b/%41?q=1 2#f");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "HTTP");
  EXPECT_EQ(u->host, "Host");
  EXPECT_EQ(u->port, "9090");
  EXPECT_EQ(u->HostPort(), "Host:9090");
  EXPECT_EQ(u->String(), "http://user@Host:9090/a%20b/%41?q=1%202#f");

  // Brackets are stripped from host and put back by HostPort.
  auto v6 = ParseURL("http://[::1]:9100/metrics");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:9100");

  // Without "//", the text before the colon parses as a scheme and the host is empty.
  auto opaque = ParseURL("localhost:9090");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");

  // A leading digit cannot start a scheme, so the colon ends up in the first path segment and is
  // refused.
  EXPECT_EQ(ParseURL("127.0.0.1:9090").error().message(),
            "parse \"127.0.0.1:9090\": first path segment in URL cannot contain colon");
  EXPECT_EQ(ParseURL("http://h/\n").error().message(), "parse \"http://h/\\n\": invalid control character in URL");
  EXPECT_EQ(ParseURL("http://a b/").error().message(), "parse \"http://a b/\": invalid character \" \" in host name");
  // An unclosed IPv6 bracket and a two-character percent escape are both rejected.
  EXPECT_FALSE(ParseURL("http://[::1/"));
  EXPECT_FALSE(ParseURL("http://h/%4"));
}

TEST(Context, CancelCallbacks) {
  Context ctx;
  std::atomic<int> calls{0};
  {
    // The registration is dropped at the end of this block, so the +100 callback never runs.
    auto gone = ctx.OnCancel([&] { calls += 100; });  // unregistered before the cancel
  }
  auto sub = ctx.OnCancel([&] { ++calls; });
  std::thread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  // A second Cancel does not rerun callbacks, so calls stays at 1.
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx.cancelled());
  // Registered after the cancel: runs at once.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  // On a cancelled context WaitFor returns false.
  EXPECT_FALSE(ctx.WaitFor(10s));
}

}  // namespace
}  // namespace skerrywick::common
