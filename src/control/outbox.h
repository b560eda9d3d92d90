// What goes out to one attached client, in order: the seat's events and
// the replies to the client's requests, each as its encoded line.
//
// An event is encoded once and its line shared by every outbox that holds
// it, so clients that read slowly cost one copy of an event, not one each.
// An outbox is bounded by lines and by bytes; a put past either bound is
// refused (the seat then detaches the client), and one spare slot takes the
// line that says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "control/protocol.h"

namespace truvel::control {

// One encoded line (with its line feed), shared.
using Line = std::shared_ptr<const std::string>;

// `e` encoded once (EncodeLine) for any number of outboxes.
Line ShareLine(const Event& e);
// The event a shared line holds.
Result<Event> DecodeShared(const Line& l);

// A client with this many unread lines is detached...
inline constexpr size_t kOutboxLines = 4096;
// ...as is one whose unread lines would pass this many bytes: eight lines
// of the longest kind.
inline constexpr size_t kOutboxBytes = 8 * kMaxLine;

// A handle: copies share the outbox. Safe from any thread; puts come from
// one party at a time (the seat's hub, under its lock), takes from the one
// writer of the connection.
class Outbox {
 public:
  explicit Outbox(size_t lines = kOutboxLines, size_t bytes = kOutboxBytes);

  // Whether a line of `size` bytes fits under both bounds.
  bool Room(size_t size) const;
  // Queues `l` if it has Room and the outbox is open.
  bool TryPut(Line l);
  // Queues `l` in the spare slot, past the bounds: the last line of a
  // client that is being detached. False when closed.
  bool PutLast(Line l);
  // No more puts; what is queued can still be taken.
  void Close();
  bool Closed() const;

  // The next line, if one is queued (its bytes are given back).
  std::optional<Line> TryTake();
  // The next line, waiting for one: ErrChanClosed once closed and drained,
  // ctx's error if it fires first.
  Result<Line> Take(const Context& ctx);
  // A Select case that completes with the next line in *out, or with *out
  // empty once closed and drained. After it completes with a line, call
  // Took with it.
  SelectCase OnLine(std::optional<Line>* out) const;
  void Took(const Line& l);

  size_t lines() const { return ch_.size(); }
  size_t bytes() const { return bytes_->load(); }

 private:
  Chan<Line> ch_;
  std::shared_ptr<std::atomic<size_t>> bytes_;
  size_t max_lines_, max_bytes_;
};

}  // namespace truvel::control
