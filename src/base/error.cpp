/*
 * Builds immutable chains of nodes, each pointing at the error it wraps; an error's identity is
 * its node's address, which copies share. Wrapping also copies the cause's kind into the new node,
 * so kind() answers without walking the chain.
 */
#include "base/error.h"

namespace corv {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Sentinel(ErrorKind kind, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, kind}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, cause.kind()}));
}

Error Error::Wrapped(std::string text, const Error& cause) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, cause.kind()}));
}

const std::string& Error::message() const {
  static const std::string empty;
  // The static string gives success a reference that outlives the call.
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kUnknown; }

Error Error::Root() const {
  std::shared_ptr<const Node> n = node_;
  while (n && n->cause) n = n->cause;
  return Error(n);
}

}  // namespace corv
