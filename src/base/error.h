// Errors are values. An Error is either empty (success) or a shared, immutable
// node holding a message, an optional wrapped cause and an optional typed
// payload. Copies share the node, so a sentinel keeps its identity however
// far it travels: Is(err, ErrX) walks the chain comparing nodes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace truvel {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity, e.g. a package-level sentinel.
  static Error New(std::string msg);
  // A new error with message `msg` that wraps `cause` (the cause stays
  // reachable through Is/As; the message is shown as given).
  static Error Wrap(std::string msg, Error cause);
  // A typed error: `payload` is reachable with As<T>. `msg` is its text.
  template <class T>
  static Error Typed(T payload, std::string msg, Error cause = {}) {
    Error e = Wrap(std::move(msg), std::move(cause));
    std::const_pointer_cast<Node>(e.node_)->payload =
        std::make_shared<T>(std::move(payload));
    std::const_pointer_cast<Node>(e.node_)->type = typeid(T);
    return e;
  }

  bool ok() const { return node_ == nullptr; }
  // True when this holds an error (reads as Go's `err != nil`).
  explicit operator bool() const { return node_ != nullptr; }

  // The error's text; empty for success.
  const std::string& message() const;
  // The wrapped cause, or empty.
  Error Unwrap() const;

  // Same node: the identity Is compares.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* payload() const {
    if (!node_ || !node_->payload || node_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string msg;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<void> payload;
    std::type_index type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `err` or any error it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain of `err`, or nullptr. The pointer
// lives as long as any copy of `err`.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* p = e.payload<T>()) return p;
  }
  return nullptr;
}

// A value or an error; like Error, never silently dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace truvel
