#pragma once
// Errors are values: an immutable chain of messages with optional typed payloads.
// Wrap(cause, "pkg component Op Step failed") renders as "pkg ... failed: <cause text>".
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Base of typed data carried by an error (a ServiceError, a database server error record...).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;  // the empty error: "no error"

  static Error New(std::string message);
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload);

  // A new error whose text is message + ": " + cause.Text().
  static Error Wrap(const Error& cause, std::string message);
  // Like Wrap, and carries a payload on the new outer link.
  static Error Wrap(const Error& cause, std::string message,
                    std::shared_ptr<const ErrorPayload> payload);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // Full text: every link's message joined by ": ".
  std::string Text() const;
  // This link's own message only.
  const std::string& Message() const;
  // The wrapped error (empty when this is the innermost one).
  Error Cause() const;
  // The innermost error of the chain (itself when it wraps nothing).
  Error Innermost() const;

  // The first payload of type T found from this link inwards, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
    }
    return nullptr;
  }
  template <class T>
  std::shared_ptr<const T> FindShared() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto p = std::dynamic_pointer_cast<const T>(n->payload)) return p;
    }
    return nullptr;
  }
  // The payload of this link only.
  const ErrorPayload* Payload() const { return node_ ? node_->payload.get() : nullptr; }

  // True when `other` is the same error object somewhere in this chain (identity, as with
  // sentinel errors).
  bool Is(const Error& other) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace core
