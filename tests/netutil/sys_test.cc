#include "netutil/sys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace skerrywick::netutil {
namespace {

TEST(RaiseOpenFileLimit, SoftLimitReachesTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Start from a lower soft limit, as a shell's default of 1024 would be.
  if (lim.rlim_cur > 256) {
    rlimit lower = lim;
    lower.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised->after, static_cast<uint64_t>(now.rlim_cur));
  EXPECT_GE(raised->after, raised->before);
#if defined(__linux__)
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
#endif
  // Once raised, a second call has nothing left to do.
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->after);
}

}  // namespace
}  // namespace skerrywick::netutil
