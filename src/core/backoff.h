#pragma once
// The retry delay policy shared by every retry loop: a logistic curve over the number of
// attempts, about one second for the first ten, rising around the fifteenth, levelling off
// at the maximum. No attempt limit: the loop ends on success or when its context ends.
//
//   auto backoff = core::NewBackoff(15s, {core::BackoffWithLogger(logger)});
//   while (!TryOnce()) {
//     if (core::Error err = backoff->BackoffRetry(ctx)) return err;  // context ended
//   }
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

// Receives the "Retrying in 1s\n" messages at info level, with the retry loop's context.
using BackoffLogger = std::function<void(const Context& ctx, std::string_view message)>;

// The default: the plain console logger (standard error) at info level.
BackoffLogger ConsoleBackoffLogger();

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits for the next delay. Returns the context's error wrapped as
  // "tools sigmoidBackoff BackoffRetry Done failed" when it ends first (the attempt counts).
  virtual Error BackoffRetry(const Context& ctx) = 0;
};

// Owned by one retry loop, used by one thread at a time.
class SigmoidBackoff : public Backoff {
 public:
  explicit SigmoidBackoff(std::chrono::duration<double> maxTimeout);
  Error BackoffRetry(const Context& ctx) override;

  // The delay the next call will wait (does not count an attempt).
  std::chrono::seconds NextDelay() const;
  double Attempts() const { return attempts_; }

  void SetLogger(BackoffLogger logger) { logger_ = std::move(logger); }

 private:
  double attempts_ = 0;
  double maxTimeout_;  // seconds
  double c1_ = 0.5;    // steepness
  double c2_ = 15;     // midpoint, in attempts
  BackoffLogger logger_;
};

using BackoffOption = std::function<void(SigmoidBackoff&)>;

// Sets the logger; an empty logger switches the messages off.
BackoffOption BackoffWithLogger(BackoffLogger logger);

std::unique_ptr<SigmoidBackoff> NewBackoff(std::chrono::duration<double> maxTimeout,
                                           const std::vector<BackoffOption>& options = {});

// Whole seconds in duration text form: "0s", "8s", "1m0s", "1h2m3s".
std::string WholeSecondsText(std::chrono::seconds d);

}  // namespace core
