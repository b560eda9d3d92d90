// How a Message is written into a NATS message and read back: the caller's
// header, and ours carrying its time and sender; and the durable names of
// the daemon's consumers.
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower((unsigned char)s[i]) !=
        std::tolower((unsigned char)prefix[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// JetStream reads its control headers (Nats-Rollup purges a subject,
// Nats-Expected-* guards) from any publish; only the message id is the
// caller's to give.
bool DroppedHeader(std::string_view key) {
  if (HasPrefixFold(key, kOwnPrefix)) return true;
  return HasPrefixFold(key, "Nats-");
}

// The daemon names consumers "<env>/<seat>"; JetStream's durable names take
// no '/' or '.', so every character but letters, digits and '-' is written
// as "_" and two hex digits, which keeps distinct names distinct.
std::string DurableName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-') {
      out += char(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int64_t Nanos(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::string HeaderValueOf(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

namespace {

// The caller's header of a stored message, without JetStream's and ours,
// except the message id the caller gave.
Header HeaderOf(natsMsg* m) {
  Header h;
  const char** keys = nullptr;
  int nkeys = 0;
  if (natsMsgHeader_Keys(m, &keys, &nkeys) != NATS_OK) return h;
  for (int i = 0; i < nkeys; i++) {
    std::string_view key = keys[i];
    if (key != "Nats-Msg-Id" && DroppedHeader(key)) continue;
    const char** vals = nullptr;
    int nvals = 0;
    if (natsMsgHeader_Values(m, keys[i], &vals, &nvals) != NATS_OK) continue;
    auto& out = h[std::string(key)];
    for (int j = 0; j < nvals; j++) out.emplace_back(vals[j]);
    free(vals);
  }
  free(keys);
  return h;
}

}  // namespace

size_t HeaderText(const Header& h) {
  size_t n = 2;
  for (const auto& [k, vs] : h) {
    n += k.size() + 6;
    for (const auto& v : vs) n += v.size() + 4;
  }
  return n;
}

Message MessageOf(natsMsg* m, const std::string& subject) {
  Message out;
  out.subject = subject;
  out.header = HeaderOf(m);
  const char* data = natsMsg_GetData(m);
  out.data.assign(data ? data : "", size_t(natsMsg_GetDataLength(m)));
  std::string t = HeaderValueOf(m, kTimeHeader);
  // Other clients of a shared server may store anything here: a bad
  // value reads as no time rather than stopping the daemon.
  int64_t ns = 0;
  std::from_chars(t.data(), t.data() + t.size(), ns);
  out.time = FromUnixNano(ns);
  out.sender = HeaderValueOf(m, kSenderHeader);
  out.verified = HeaderValueOf(m, kVerifiedHeader) == "1";
  return out;
}

}  // namespace truvel::daemon::jetstream
