#pragma once
// A real server on 127.0.0.1 with a free port, serving until the fixture ends; the end stops
// it and waits for every connection thread.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <memory>

#include "http/server.h"

namespace testhttp {

// Runs a real server on 127.0.0.1 with a free port; stops and joins it at the end.
class ServerFixture {
 public:
  explicit ServerFixture(http::ServeFunc handler, http::ServerOptions options = {},
                         core::Context base = core::Context::Background(),
                         const http::LogPort* log = nullptr) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(options, std::move(handler), log);
    core::Error err = server_->Listen();
    EXPECT_FALSE(err) << err.Text();
    serving_ = std::async(std::launch::async, [this, base] { return server_->Serve(base); });
  }
  ~ServerFixture() {
    server_->Close();
    if (serving_.valid()) serving_.wait();
    server_.reset();  // waits for every connection thread
  }
  std::uint16_t Port() const { return server_->BoundPort(); }
  http::Server& Server() { return *server_; }
  core::Error ServeResult() { return serving_.get(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<core::Error> serving_;
};

// Lowers the process's soft descriptor limit for a test (never above the hard limit) and puts
// it back at the end.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t limit) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = std::min(limit, saved_.rlim_max);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    limit_ = low.rlim_cur;
  }
  ~ScopedDescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  bool Ok() const { return ok_; }
  rlim_t Limit() const { return limit_; }

 private:
  rlimit saved_{};
  rlim_t limit_ = 0;
  bool ok_ = false;
};

}  // namespace testhttp
