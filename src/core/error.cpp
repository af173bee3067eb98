/*
 * Builds error chains and walks them. Each factory makes one immutable node, and Wrap links it to
 * the cause's node, which is shared, not copied. Text, Innermost and Is follow those links
 * inwards; an empty Error is a null node.
 */
#include "core/error.h"

namespace core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(payload)}));
}

// Wrapping an empty error still gives a non-empty one, with no cause.
Error Error::Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr}));
}

Error Error::Wrap(const Error& cause, std::string message,
                  std::shared_ptr<const ErrorPayload> payload) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), cause.node_, std::move(payload)}));
}

std::string Error::Text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n != node_.get()) out += ": ";
    out += n->message;
  }
  return out;
}

const std::string& Error::Message() const {
  // Static, because a reference to it is returned.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Innermost() const {
  if (!node_) return Error();
  std::shared_ptr<const Node> n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

bool Error::Is(const Error& other) const {
  if (!other.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares addresses: two New calls with equal text do not match.
    if (n == other.node_.get()) return true;
  }
  return false;
}

}  // namespace core
