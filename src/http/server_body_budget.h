#pragma once
// The budget of request body bytes the server buffers at once: bodies being read and whole
// requests waiting for a handler thread. A connection that finds none left stops reading and
// waits (woken in arrival order); bytes given back wake the waiting connections.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace http::detail {

// Appends body bytes to a request body that grows by an eighth at a time (and never past its
// declared length, when it has one) instead of doubling, so that the memory held by bodies
// still being read stays close to the bytes counted against the budget. 0: no declared length.
void AppendBodyBytes(std::string& body, std::string_view bytes, std::uint64_t declared = 0);

class BodyBudget {
 public:
  void SetLimit(std::uint64_t bytes);

  // Up to `want` bytes, fewer when less is left; 0 when none is (then call Wait).
  std::size_t TryReserve(std::size_t want);
  // Bytes that arrived regardless (with a request head) and must be held anyway.
  void ForceReserve(std::size_t bytes);
  void Release(std::size_t bytes);
  // Runs `wake` (on the releasing thread, so it should only post) once bytes are given back.
  void Wait(std::function<void()> wake);

  std::uint64_t InUse() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_ = 0;
  std::uint64_t used_ = 0;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace http::detail
