/*
 * Picks a seat's answer to a message out of stream events, and tells from the status reply and the
 * stream whether a seat is known. FindStoredAnswer pages through the seat's done subject and then
 * its blocked one, and gives each page to FindAnswer, which returns the first event that passes
 * its checks. SeatKnown asks SessionOpen first and reads the stream only when no session is open.
 */
#include "daemon/answers.h"

#include "daemon/printable.h"
#include "daemonclient/names.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

// Whether `id` is the SPIFFE ID of `seat` (spiffe://<domain>/seat/<seat>);
// the daemon gives that ID only to what the seat's session publishes.
bool IsSeatID(std::string_view id, std::string_view seat) {
  constexpr std::string_view kScheme = "spiffe://";
  if (!id.starts_with(kScheme)) return false;
  id.remove_prefix(kScheme.size());
  size_t slash = id.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  return id.substr(slash) == "/seat/" + std::string(seat);
}

// A page of a stored-answer scan: bounded in bytes by the daemon too.
constexpr int64_t kPage = 1000;

}  // namespace

std::optional<Answer> FindAnswer(const std::vector<dc::Event>& events,
                                 const std::string& env,
                                 const std::string& seat,
                                 const std::string& id) {
  std::string done = dc::Subject(env, seat, "done");
  std::string blocked = dc::Subject(env, seat, "blocked");
  for (const auto& e : events) {
    if (e.Subject != done && e.Subject != blocked) continue;
    if (!e.Sender || !e.Sender->Verified ||
        !IsSeatID(e.Sender->SPIFFEID, seat)) {
      continue;
    }
    auto j = dc::wire::Parse(e.Data);
    // Data that is not a JSON object is passed over, so one odd message does not hide a later
    // answer.
    if (!j || !j->is_object()) continue;
    if (TextKey(*j, "in_reply_to") != id) continue;
    return Answer{e.Subject == done ? "done" : "blocked", e.Seq, std::move(*j)};
  }
  return std::nullopt;
}

Result<std::optional<Answer>> FindStoredAnswer(const Context& ctx,
                                               const dc::Client& c,
                                               const std::string& env,
                                               const std::string& seat,
                                               const std::string& id) {
  // Each kind on its own subject, so that the scan never reads the inbox.
  for (const char* kind : {"done", "blocked"}) {
    uint64_t after = 0;
    for (;;) {
      auto got = c.StreamRead(
          ctx, dc::StreamReadRequest{.Subject = dc::Subject(env, seat, kind),
                                     .After = after,
                                     .Limit = kPage});
      if (!got) return Fail(got.error());
      if (got->empty()) break;
      if (auto a = FindAnswer(*got, env, seat, id)) return a;
      // The next page starts after the last sequence read. A page may be cut by its bytes, so a
      // short one does not end the scan; only an empty one does.
      after = got->back().Seq;
    }
  }
  return std::optional<Answer>();
}

bool SessionOpen(const Json& status, const std::string& seat) {
  const Json* sessions = dc::wire::Find(status, "sessions");
  if (!sessions || !sessions->is_array()) return false;
  for (const Json& s : *sessions) {
    if (s.is_object() && TextKey(s, "seat") == seat) return true;
  }
  return false;
}

Result<bool> SeatKnown(const Context& ctx, const dc::Client& c,
                       const Json& status, const std::string& env,
                       const std::string& seat) {
  if (SessionOpen(status, seat)) return true;
  // One stored status message is enough to prove an earlier session, hence the limit of 1.
  auto got = c.StreamRead(
      ctx, dc::StreamReadRequest{.Subject = dc::Subject(env, seat, "status"),
                                 .Limit = 1});
  if (!got) return Fail(got.error());
  return !got->empty();
}

}  // namespace truvel::daemon
