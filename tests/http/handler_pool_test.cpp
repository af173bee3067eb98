// The handler pool when a thread cannot be made: what waits is started once one can.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

#include "http/server_handler_pool.h"
#include "support/process_status.h"

using namespace std::chrono_literals;

namespace {

std::size_t VirtualBytes() {
  return static_cast<std::size_t>(testsupport::ProcessStatusKiB("VmSize:")) * 1024;
}

// While the address space is too small for a thread's stack, no thread can start; the job
// queued then must not wait for another Submit to come along once threads can start again.
TEST(HandlerPool, AJobQueuedWhileNoThreadCouldStartRunsOnceOneCan) {
  if (testsupport::kSanitized)
    GTEST_SKIP() << "a sanitizer reserves more address space than any limit here";
  auto pool = std::make_shared<http::detail::HandlerPool>();
  pool->Configure(4, 16, 30s);
  std::latch busy(1);
  std::latch release(1);
  ASSERT_TRUE(pool->Submit([&] {
    busy.count_down();
    release.wait();
  }));
  busy.wait();  // the watch thread and one busy handler thread exist

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = VirtualBytes() + (1u << 20);  // no room for a thread's 8 MiB stack
  std::latch holdersGo(1);
  std::vector<std::thread> holders;
  holders.reserve(256);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  // Stacks of threads that ended earlier are kept by the C library and need no new memory:
  // threads that wait here take them all, so that the pool's next thread finds none.
  while (holders.size() < holders.capacity()) {
    try {
      holders.emplace_back([&] { holdersGo.wait(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  const bool exhausted = holders.size() < holders.capacity();
  std::atomic<bool> ran{false};
  const bool queued = pool->Submit([&] { ran = true; });
  std::this_thread::sleep_for(300ms);
  const bool ranWhileTight = ran.load();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  holdersGo.count_down();
  for (auto& h : holders) h.join();

  ASSERT_TRUE(exhausted) << "threads still started under the limit";
  ASSERT_TRUE(queued);
  ASSERT_FALSE(ranWhileTight) << "a thread started although the address space was full";
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran) << "the queued job waited for another Submit";
  release.count_down();
  pool->Stop();
}

}  // namespace
