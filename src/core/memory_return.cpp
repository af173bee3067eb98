/*
 * Adds up freed bytes across threads in atomics and lets one caller at a time trim the heap, while
 * callers turned away return at once instead of waiting.
 */
#include "core/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace core {

namespace {

std::atomic<std::size_t> freedSinceReturn{0};
std::atomic<bool> returning{false};
std::atomic<std::int64_t> lastReturnMs{0};
std::atomic<std::size_t> returns{0};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void NoteFreedMemory(std::size_t bytes) {
  // fetch_add gives the total before the addition, so bytes is added again: 10 MiB followed by 6
  // MiB reaches the 16 MiB limit.
  if (freedSinceReturn.fetch_add(bytes, std::memory_order_relaxed) + bytes < kFreedBeforeReturn) {
    return;
  }
  const std::int64_t now = NowMs();
  if (now - lastReturnMs.load(std::memory_order_relaxed) < kReturnIntervalMs) return;
  if (returning.exchange(true, std::memory_order_acquire)) return;
  // Cleared before the trim, so that bytes noted while it runs count towards the next return.
  freedSinceReturn.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
  lastReturnMs.store(NowMs(), std::memory_order_relaxed);
  returns.fetch_add(1, std::memory_order_relaxed);
  returning.store(false, std::memory_order_release);
}

std::size_t FreedMemoryReturns() { return returns.load(std::memory_order_relaxed); }

}  // namespace core
