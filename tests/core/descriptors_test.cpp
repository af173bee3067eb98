// Running out of descriptors is known as such along an error's chain, and reported about once
// a second however often it happens.
#include "core/descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/result.h"

namespace {

// Builds errors from errno values and checks both the text and the shortage mark. The mark has to
// follow the number alone: ENOENT and EACCES also come from a failed open but do not carry it.
TEST(Descriptors, SystemErrorsCarryTheShortageOnlyForEmfileAndEnfile) {
  struct Case {
    int errnum;
    const char* text;
    bool shortage;
  };
  const Case cases[] = {
      {EMFILE, "open x: Too many open files", true},
      {ENFILE, "open x: Too many open files in system", true},
      {ENOENT, "open x: No such file or directory", false},
      {EACCES, "open x: Permission denied", false},
  };
  for (const Case& c : cases) {
    core::Error err = core::SystemError("open x", c.errnum);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(core::IsOutOfDescriptors(err), c.shortage) << c.text;
    // Wrapping keeps it: the answer is chosen far from where the error was made.
    EXPECT_EQ(core::IsOutOfDescriptors(core::Error::Wrap(err, "outer failed")), c.shortage);
  }
}

TEST(Descriptors, ExceptionsBecomeErrorValuesThatKeepTheShortage) {
  const std::system_error emfile(std::make_error_code(std::errc::too_many_files_open), "epoll");
  core::Error err = core::ErrorOfException("dial", emfile);
  EXPECT_TRUE(core::IsOutOfDescriptors(err));
  // The text joins the caller's word with the message of the error code. The exception's own
  // prefix, epoll, does not appear in it.
  EXPECT_EQ(err.Text(), "dial: Too many open files");

  // Also a std::system_error, but with another code, so the exception's type alone must not count
  // as a shortage.
  const std::system_error busy(std::make_error_code(std::errc::resource_unavailable_try_again),
                               "thread");
  EXPECT_FALSE(core::IsOutOfDescriptors(core::ErrorOfException("start", busy)));
  const std::runtime_error other("boom");
  core::Error plain = core::ErrorOfException("start", other);
  EXPECT_FALSE(core::IsOutOfDescriptors(plain));
  // An exception without an error code contributes its what() text.
  EXPECT_EQ(plain.Text(), "start: boom");
}

TEST(Descriptors, TheLogThrottleLetsOneLineThroughPerInterval) {
  core::LogThrottle hourly(std::chrono::hours(1));
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Eight threads make 8000 calls well within the hour, and exactly one may get true, so the
        // throttle has to decide between racing callers atomically.
        if (hourly.Allow()) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);

  // The next interval lets the next line through.
  core::LogThrottle quick(std::chrono::milliseconds(1));
  // A new throttle lets its first call through without waiting for an interval to pass.
  EXPECT_TRUE(quick.Allow());
  // The loop normally ends after about a millisecond. The 10 s only keep a throttle that never
  // reopens from hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool again = false;
  while (!again && std::chrono::steady_clock::now() < until) again = quick.Allow();
  EXPECT_TRUE(again);
}

}  // namespace
