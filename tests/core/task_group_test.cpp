/*
 * Exercises a task group whose tasks share one cancellable context. A failing task, a cancelled
 * parent, a finished Wait or the group's destructor each cancel that context, which releases tasks
 * blocked on it. Wait joins the tasks and hands back the first error.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

TEST(TaskGroupTest, FirstErrorCancelsSiblingsAndIsReturned) {
  core::TaskGroup group(core::Context::Background());
  std::atomic<bool> siblingSawCancel{false};
  group.Go([&](const core::Context& ctx) {
    ctx.Wait();  // runs until the group is cancelled
    siblingSawCancel = true;
    return ctx.Err();
  });
  group.Go([](const core::Context&) { return core::Error::New("first"); });
  core::Error err = group.Wait();
  EXPECT_EQ(err.Text(), "first");
  // Reading the flag here relies on Wait having joined the sibling, not merely cancelled it.
  EXPECT_TRUE(siblingSawCancel);
  EXPECT_TRUE(group.Ctx().Done());
}

TEST(TaskGroupTest, AllSucceedAndWaitCancelsTheContext) {
  core::TaskGroup group(core::Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    group.Go([&](const core::Context& ctx) {
      // Holds as long as Wait cancels the context after the last task has ended, not on entry.
      EXPECT_FALSE(ctx.Done());
      ++ran;
      return core::Error();
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_TRUE(group.Ctx().Done());
}

TEST(TaskGroupTest, ParentCancellationAndExceptions) {
  auto [parent, cancel] = core::Context::WithCancel(core::Context::Background());
  core::TaskGroup group(parent);
  group.Go([](const core::Context& ctx) {
    ctx.Wait();
    return core::Error::Wrap(ctx.Err(), "server Serve failed");
  });
  cancel();
  EXPECT_EQ(group.Wait().Text(), "server Serve failed: context canceled");

  core::TaskGroup throwing(core::Context::Background());
  throwing.Go([](const core::Context&) -> core::Error { throw std::runtime_error("bug"); });
  // An exception inside a task comes back as an error instead of ending the process.
  EXPECT_EQ(throwing.Wait().Text(), "task failed: bug");
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  // Declared outside the block so that it outlives the group whose task writes to it.
  std::atomic<bool> finished{false};
  {
    core::TaskGroup group(core::Context::Background());
    group.Go([&](const core::Context& ctx) {
      ctx.Wait();
      finished = true;
      return core::Error();
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
