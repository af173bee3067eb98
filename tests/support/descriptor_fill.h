// Runs the process out of file descriptors for the length of a scope: the soft limit is lowered
// to just above the descriptors in use, the gap is filled with descriptors of /dev/null, and on
// leaving the scope both are given back. `spare` descriptors stay free, so that a test can let
// the first steps of an operation succeed and the next one fail.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

class DescriptorFill {
 public:
  explicit DescriptorFill(int spare = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1 + 32);
    if (low.rlim_cur > saved_.rlim_cur) low.rlim_cur = saved_.rlim_cur;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorFill() {
    for (int fd : held_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  // True when the table is full (but for the spare ones).
  bool Full() const { return lowered_ && !held_.empty(); }

 private:
  static int HighestOpen() {
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        const int fd = ::atoi(e->d_name);
        if (fd > highest) highest = fd;
      }
      ::closedir(d);
    }
    return highest;
  }

  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

}  // namespace testsupport
