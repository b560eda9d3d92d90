/*
 * Queues a client's outgoing lines in a channel and keeps a count of their bytes beside it. Puts
 * raise the count and Took lowers it again when a line is taken. The count sits behind a shared
 * pointer, so copies of an Outbox work on the same one.
 */
#include "control/outbox.h"

namespace truvel::control {

Line ShareLine(const Event& e) {
  return std::make_shared<const std::string>(EncodeLine(e));
}

Result<Event> DecodeShared(const Line& l) {
  std::string_view s = *l;
  if (s.ends_with('\n')) s.remove_suffix(1);
  return DecodeEvent(s);
}

// The channel gets one slot more than the limit: with 4096 lines it holds 4097, TryPut stops at
// 4096 and PutLast can still use the last.
Outbox::Outbox(size_t lines, size_t bytes)
    : ch_(lines + 1),
      bytes_(std::make_shared<std::atomic<size_t>>(0)),
      max_lines_(lines),
      max_bytes_(bytes) {}

bool Outbox::Room(size_t size) const {
  return ch_.size() < max_lines_ && bytes_->load() + size <= max_bytes_;
}

bool Outbox::TryPut(Line l) {
  if (!Room(l->size())) return false;
  size_t n = l->size();
  // Counted before the send, because the taker may receive the line and subtract its bytes at
  // once; counted afterwards, the unsigned total could wrap below zero.
  bytes_->fetch_add(n);
  if (ch_.TrySend(std::move(l))) return true;
  bytes_->fetch_sub(n);
  return false;
}

bool Outbox::PutLast(Line l) {
  size_t n = l->size();
  bytes_->fetch_add(n);
  if (ch_.TrySend(std::move(l))) return true;
  bytes_->fetch_sub(n);
  return false;
}

void Outbox::Close() { ch_.Close(); }
bool Outbox::Closed() const { return ch_.Closed(); }

std::optional<Line> Outbox::TryTake() {
  std::optional<Line> l = ch_.TryRecv();
  if (l) Took(*l);
  return l;
}

Result<Line> Outbox::Take(const Context& ctx) {
  auto l = ch_.Recv(ctx);
  if (l) Took(*l);
  return l;
}

SelectCase Outbox::OnLine(std::optional<Line>* out) const {
  return OnRecv(ch_, out);
}

void Outbox::Took(const Line& l) { bytes_->fetch_sub(l->size()); }

}  // namespace truvel::control
