/*
 * Builds error chains out of shared nodes and searches them: each New or Wrap allocates a fresh
 * node, so two errors with equal text still differ for Is.
 */
#include "base/error.h"

namespace truvel {

Error Error::New(std::string msg) {
  auto n = std::make_shared<Node>();
  n->msg = std::move(msg);
  return Error(std::move(n));
}

Error Error::Wrap(std::string msg, Error cause) {
  auto n = std::make_shared<Node>();
  n->msg = std::move(msg);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->msg : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // Success matches only success; the loop below never visits an empty error.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace truvel
