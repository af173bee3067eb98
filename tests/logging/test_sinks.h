#pragma once
// In-memory sinks for logger tests.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/hook.h"

namespace logging_test {

// Keeps every write; one write per log line.
class MemoryWriter : public logging::Writer {
 public:
  core::Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Counts its firings and formats the record like a real sink would.
class CountingHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  core::Result<void> Fire(logging::Record& record) override {
    ++fired;
    auto line = record.Bytes();
    if (!line) return core::Fail(line.error());
    std::lock_guard lock(mu_);
    lines.push_back(*line);
    return {};
  }
  std::atomic<int> fired{0};
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Always fails with the given text.
class FailingHook : public logging::Hook {
 public:
  explicit FailingHook(std::string text) : text_(std::move(text)) {}
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  core::Result<void> Fire(logging::Record&) override { return core::Fail(text_); }

 private:
  std::string text_;
};

}  // namespace logging_test
