// Memory that large buffers freed goes back to the system once enough of it has been freed.
#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/process_status.h"

namespace {

std::size_t ResidentBytes() {
  return static_cast<std::size_t>(testsupport::ProcessStatusKiB("VmRSS:")) * 1024;
}

// A worker thread (with an arena of its own) frees 96 MiB of blocks too small to be mapped on
// their own, keeping the last one so that the freed memory sits in the middle of the arena,
// where the C library keeps it resident until told otherwise.
TEST(MemoryReturn, FreedMemoryLeavesTheProcessOnceEnoughIsNoted) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps memory its own way";
  constexpr std::size_t kBlock = 96 * 1024;
  constexpr std::size_t kBlocks = 1024;
  std::size_t residentBefore = 0, residentFreed = 0, residentAfter = 0, returnsBefore = 0;
  std::thread worker([&] {
    // Past the interval of any return made earlier in this process.
    std::this_thread::sleep_for(std::chrono::milliseconds(core::kReturnIntervalMs + 50));
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::make_unique<char[]>(kBlock));
      for (std::size_t at = 0; at < kBlock; at += 4096) blocks.back()[at] = 1;
    }
    residentBefore = ResidentBytes();
    for (std::size_t i = 0; i + 1 < kBlocks; ++i) blocks[i].reset();
    residentFreed = ResidentBytes();
    returnsBefore = core::FreedMemoryReturns();
    core::NoteFreedMemory(core::kFreedBeforeReturn / 2);
    EXPECT_EQ(core::FreedMemoryReturns(), returnsBefore) << "too little to be worth a return";
    core::NoteFreedMemory((kBlocks - 1) * kBlock);
    residentAfter = ResidentBytes();
    EXPECT_EQ(core::FreedMemoryReturns(), returnsBefore + 1);
    core::NoteFreedMemory(core::kFreedBeforeReturn * 2);
    EXPECT_EQ(core::FreedMemoryReturns(), returnsBefore + 1)
        << "a second return within the interval waits";
  });
  worker.join();
  const std::size_t freed = (kBlocks - 1) * kBlock;
  ASSERT_GT(residentFreed + freed / 2, residentBefore) << "the library kept the freed blocks";
  EXPECT_LT(residentAfter + freed / 2, residentFreed) << "the freed blocks went back";
}

}  // namespace
