// The sizes the daemon holds to, all following from the largest payload a
// publish may carry, so that every request it accepts is one it can answer
// and every answer it gives fits the client's answer limit.
#pragma once

#include <cstddef>
#include <string>

namespace truvel::daemon {

struct Limits {
  size_t payload = 0;  // the "data" of a publish, in bytes
  // A publish's header as written on the wire (JSON with <, > and & escaped,
  // which is how an answer carries it).
  size_t header = 64 << 10;
  size_t subject = 1024;
  // A request line: a payload in base64, a header however it was escaped,
  // and room for the rest.
  size_t request = 0;
  // A page of stream_read, a pull batch or an archive page stops taking
  // records once it holds this many bytes (it always holds at least one).
  size_t page = 4 << 20;

  static Limits For(size_t max_payload);
};

// The largest --max-payload: the biggest answer it allows (one record of
// the request size) stays well under the client's answer limit.
inline constexpr size_t kMaxPayloadCeiling = 16 << 20;
inline constexpr size_t kDefaultMaxPayload = 8 << 20;

inline size_t Base64Len(size_t n) { return (n + 2) / 3 * 4; }

inline Limits Limits::For(size_t max_payload) {
  Limits l;
  l.payload = max_payload;
  // The header may come with every byte escaped ("\u003c" for "<").
  l.request =
      Base64Len(max_payload) + 6 * l.header + 6 * l.subject + (64 << 10);
  return l;
}

// What a stored message takes in an answer at most: its data in base64,
// its header and subject escaped, and the event's other keys.
inline size_t EventBound(size_t data, size_t header_text, size_t subject) {
  return Base64Len(data) + 6 * (header_text + subject) + 512;
}

}  // namespace truvel::daemon
