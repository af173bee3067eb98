#pragma once
// The closer: sends a last answer on a connection and closes it. Closing a socket whose
// request has not been read makes the kernel reset the connection, and the reset can overtake
// the answer at the client; so the answer is sent, the sending side shut, and the client's
// bytes drained for a short time until it closes too. One thread for the whole process, a
// bounded number of sockets at a time (beyond it a socket is drained once and closed).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace http::detail {

using SteadyClock = std::chrono::steady_clock;

class Closer {
 public:
  static Closer& Instance();

  // Takes over `fd`. Nothing else is in its send buffer: a short answer goes out whole.
  // `mayLinger` false: the descriptors are short, drain once and close at once.
  void AnswerAndClose(int fd, std::string_view answer, bool mayLinger = true);
  // Sockets held now (they count against the server's connection cap).
  std::size_t Lingering() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMaxLingering = 1024;
  static constexpr std::chrono::milliseconds kLinger{2000};

  Closer();

  void CloseLocked(std::uint64_t id);

  void Loop();

  int epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, int> lingering_;
  // Close times in the order the sockets came (one fixed linger, so also in time order).
  std::deque<std::pair<SteadyClock::time_point, std::uint64_t>> order_;
  std::uint64_t nextId_ = 1;
  std::atomic<std::size_t> count_{0};
};

}  // namespace http::detail
