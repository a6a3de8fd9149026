// Duration texts, URL references and cancellation callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/context.h"
#include "common/time.h"
#include "common/url.h"

namespace skerrywick::common {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case good[] = {{"15s", 15'000'000'000},         {"1m30s", 90'000'000'000},     {"1.5h", 5'400'000'000'000},
                       {"-5s", -5'000'000'000},         {"+2ms", 2'000'000},           {"0", 0},
                       {"750ms", 750'000'000},          {"1us", 1000},                 {"1\u00b5s", 1000},
                       {".5s", 500'000'000},            {"1.s", 1'000'000'000},        {"1h0.000000001s", 3'600'000'000'001},
                       {"2562047h47m16.854775807s", INT64_MAX}, {"-2562047h47m16.854775808s", INT64_MIN}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  for (const char* bad : {"", "s", "15", "1x", "1 s", "--1s", ".s", "2562048h", "9223372036854775808ns",
                          "99999999999999999999999s", "1h-1s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("soon").error().message(), "time: invalid duration \"soon\"");
}

TEST(URL, ParseAndWrite) {
  auto u = ParseURL("HTTP://user@Host:9090/a b/%41?q=1 2#f");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "HTTP");
  EXPECT_EQ(u->host, "Host");
  EXPECT_EQ(u->port, "9090");
  EXPECT_EQ(u->HostPort(), "Host:9090");
  EXPECT_EQ(u->String(), "http://user@Host:9090/a%20b/%41?q=1%202#f");

  auto v6 = ParseURL("http://[::1]:9100/metrics");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:9100");

  auto opaque = ParseURL("localhost:9090");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");

  EXPECT_EQ(ParseURL("127.0.0.1:9090").error().message(),
            "parse \"127.0.0.1:9090\": first path segment in URL cannot contain colon");
  EXPECT_EQ(ParseURL("http://h/\n").error().message(), "parse \"http://h/\\n\": invalid control character in URL");
  EXPECT_EQ(ParseURL("http://a b/").error().message(), "parse \"http://a b/\": invalid character \" \" in host name");
  EXPECT_FALSE(ParseURL("http://[::1/"));
  EXPECT_FALSE(ParseURL("http://h/%4"));
}

TEST(Context, CancelCallbacks) {
  Context ctx;
  std::atomic<int> calls{0};
  {
    auto gone = ctx.OnCancel([&] { calls += 100; });  // unregistered before the cancel
  }
  auto sub = ctx.OnCancel([&] { ++calls; });
  std::thread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx.cancelled());
  // Registered after the cancel: runs at once.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(ctx.WaitFor(10s));
}

}  // namespace
}  // namespace skerrywick::common
