// The archive writer: one thread per seat that appends each finished turn
// (the user's message and the agent's answer) to the thread's archive
// session through the daemon, in order, remembering in the journal where
// the next turn goes. Nothing here reaches a turn or a user: a turn that
// cannot be archived is logged and dropped.
#include "supervisor/archive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "daemonclient/names.h"
#include "journal/record.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;
using std::chrono::seconds;

namespace {

// This deadline covers one send, not a whole turn: a turn whose sends all time out holds the
// single writer thread for several such spans plus the pauses between them, and later turns wait
// behind it.
constexpr Duration kPutTimeout = seconds(120);
constexpr Duration kGetTimeout = seconds(20);
// Sends of one turn while the daemon stays away.
constexpr int kMaxSends = 6;

// Codes after which the same request may well succeed later.
bool transient(std::string_view code) {
  // An error that carries no code is retried too.
  return code.empty() || code == dc::kCodeNoSeat ||
         code == dc::kCodeUnavailable || code == dc::kCodeUnreachable ||
         code == dc::kCodeNotConnected;
}

// SHA-256 of the parts joined by zero bytes, its first 20 bytes in hex.
std::string digest40(std::initializer_list<std::string_view> parts) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  // These calls fail only when memory runs out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char kZero = 0;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first && EVP_DigestUpdate(ctx.get(), &kZero, 1) != 1) std::abort();
    first = false;
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1 || len < 20) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 20; i++) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Fills the request's address from `t`.
template <class Req>
void address(Req& req, const archiveTarget& t) {
  if (!t.envID.empty()) {
    req.EnvID = t.envID;
    req.ThreadID = t.envThread;
  } else {
    req.SessionID = t.id;
  }
}

}  // namespace

// ---- targets ----

archiveTarget named(std::string_view id, std::string_view envID,
                    std::string_view envThread) {
  // The journal's id outranks the pair. Once a thread has moved to the seat's own session, its
  // pair still names the old one, so the comparison fails and the target keeps the id alone.
  if (dc::ValidArchiveThread(envID) && dc::ValidArchiveThread(envThread) &&
      dc::ThreadSessionID(envID, envThread) == id) {
    return {std::string(id), std::string(envID), std::string(envThread)};
  }
  return {.id = std::string(id)};
}

// For a thread the journal does not bind yet, tries the environment pair first, then the thread's
// own id, and last a derived id, which exists for any thread name.
archiveTarget seat::threadArchive(std::string_view env, std::string_view thread,
                                  std::string_view envID,
                                  std::string_view envThread) const {
  if (!envID.empty() && dc::ValidArchiveThread(envID) &&
      dc::ValidArchiveThread(envThread)) {
    return {dc::ThreadSessionID(envID, envThread), std::string(envID),
            std::string(envThread)};
  }
  if (dc::ValidArchiveID(thread)) return {.id = std::string(thread)};
  return ownArchive(env, thread);
}

archiveTarget seat::ownArchive(std::string_view env,
                               std::string_view thread) const {
  // The id is "rt_" plus 40 hex digits, 43 characters, and depends on nothing but these inputs.
  // Changing the label or the order of the parts would send unbound threads to different sessions.
  return {.id = "rt_" +
                digest40({"truvel-runtime/archive/v1", env, name(), thread})};
}

Result<dc::History> seat::history(const Context& ctx, const archiveTarget& t) {
  auto [c, cancel] = WithTimeout(ctx, kGetTimeout);
  dc::SessionsGetRequest req{.Seat = name(), .All = true};
  address(req, t);
  auto h = o_.Daemon->SessionsGet(c, req);
  cancel();
  return h;
}

// ---- bodies ----

size_t runeCut(std::string_view s, size_t n) {
  // Example: for "abcdé" and n = 5, the two bytes of "é" sit at 4 and 5. Looking back one byte
  // finds its start at 4, and 4 + 2 exceeds 5, so the result is 4.
  if (n >= s.size()) return s.size();
  // A character is at most four bytes: look back at most three for the
  // start of one that the cut would split.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    size_t at = n - back;
    if ((uint8_t(s[at]) & 0xC0) == 0x80) continue;
    size_t size = 0;
    char32_t r = DecodeRune(s, at, &size);
    // A character that ends exactly at n stays whole in the prefix, and an invalid byte counts as
    // a character of its own, so in both cases the cut remains at n.
    if (!(r == kRuneError && size == 1) && at + size > n) return at;
    break;
  }
  return n;
}

std::string clipBody(std::string_view text) {
  // Trimming only decides whether the text is blank; a body that is kept retains its outer white
  // space.
  if (TrimSpace(text).empty()) return "";
  if (text.size() <= kMaxBody) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis takes three bytes in UTF-8, so the text gets at most 262141 and the result never
  // exceeds kMaxBody.
  std::string out(text.substr(0, runeCut(text, kMaxBody - kEllipsis.size())));
  out += kEllipsis;
  return out;
}

// ---- the writer ----

archiver::archiver(seat* st, size_t capacity) : st_(st), ch_(capacity) {}

Error archiver::start() {
  auto t = StartThread([this] { loop(); }, "seat-archive");
  if (!t) return t.error();
  writer_ = std::move(*t);
  return {};
}

archiver::~archiver() { close(); }

void archiver::add(archived r) {
  // Copied first because the send may move `r` away, and the warning still needs the name.
  std::string thread = r.thread;
  if (!ch_.TrySend(std::move(r))) {
    st_->log_.Warn(
        "sessions: the archive queue is full: this turn is not "
        "archived",
        {{"thread", thread}});
  }
}

void archiver::close() {
  // The order matters: the signal ends a pause between retries, closing the queue lets the loop
  // finish once it is drained, and only then can the join return. A second caller arriving
  // meanwhile waits for the first.
  std::call_once(closed_, [this] {
    stop_.Fire();
    ch_.Close();
    writer_.Join();
  });
}

void archiver::loop() {
  for (;;) {
    auto r = ch_.Recv(Context());
    if (!r) return;  // closed and drained
    write(*r);
  }
}

Result<dc::Archived> archiver::put(const archiveTarget& t,
                                   std::vector<dc::Turn> turns) {
  // The deadline hangs on a fresh context, not on the stop signal, so closing does not cut off a
  // send under way but waits for it.
  auto [c, cancel] = WithTimeout(Context(), kPutTimeout);
  dc::SessionsPutRequest req{.Seat = st_->name(), .Turns = std::move(turns)};
  address(req, t);
  auto a = st_->o_.Daemon->SessionsPut(c, req);
  cancel();
  return a;
}

Result<int64_t> archiver::last(const archiveTarget& t) {
  auto h = st_->history(Context(), t);
  if (!h) {
    // An unknown session reads as -1, so the caller's next number becomes 0. Other errors are
    // passed on, since guessing a number could collide again.
    if (dc::Code(h.error()) == dc::kCodeNotFound) return int64_t(-1);
    return Fail(h.error());
  }
  int64_t top = -1;
  for (const dc::Turn& turn : h->Turns) top = std::max(top, turn.Seq);
  return top;
}

void archiver::write(const archived& r) {
  const Logger log = st_->log_.With({{"thread", r.thread}});
  std::vector<dc::Turn> turns;
  Json meta = r.meta.is_object() ? r.meta : Json::object();
  // A blank body takes no sequence number, so one finished turn advances the cursor by one or two.
  if (std::string user = clipBody(r.user); !user.empty()) {
    turns.push_back({.At = r.userAt,
                     .Role = "user",
                     .Body = std::move(user),
                     .Meta = meta});
  }
  if (std::string answer = clipBody(r.answer); !answer.empty()) {
    turns.push_back({.At = r.answerAt,
                     .Role = "assistant",
                     .Body = std::move(answer),
                     .Meta = meta});
  }
  if (turns.empty()) return;

  archiveTarget target;
  int64_t first = 0;
  // An existing binding decides both session and next number; without one, numbering starts at 0.
  if (auto bound = st_->j_->ArchiveOf(r.thread)) {
    target = named(bound->ID, r.envID, r.envThread);
    first = bound->Next;
  } else {
    target = st_->threadArchive(r.env, r.thread, r.envID, r.envThread);
  }

  dc::Backoff backoff{.Min = st_->o_.BackoffMin, .Max = st_->o_.BackoffMax};
  // Counts the sends to the current target and numbering. Both resets below are allowed once per
  // turn, so the loop ends after at most 18 sends.
  int n = 1;
  bool taken_used = false, conflict_used = false;
  for (;;) {
    // Numbered on every pass because `first` may have changed. A plain retry keeps its numbers, so
    // a send whose reply was lost is repeated identically.
    for (size_t i = 0; i < turns.size(); i++) turns[i].Seq = first + int64_t(i);
    auto put_result = put(target, turns);
    if (put_result) {
      // The cursor moves only after a successful put: two bodies sent from 4 leave it at 6. The
      // session id comes from the reply, because a target addressed by its pair is also remembered
      // by id.
      Error err = st_->j_->Add({.MsgID = "archive." + r.thread,
                                .State = std::string(journal::kArchived),
                                .ThreadID = r.thread,
                                .ArchiveID = put_result->SessionID,
                                .ArchiveSeq = first + int64_t(turns.size())});
      if (err) log.Warn("journal write failed", {{"err", err}});
      log.Debug("sessions: turn archived",
                {{"session", put_result->SessionID},
                 {"inserted", put_result->Inserted},
                 {"duplicates", put_result->Duplicates}});
      return;
    }
    const Error& err = put_result.error();
    const std::string code = dc::Code(err);
    if (code == dc::kCodeSessionsUnconfigured) {
      std::call_once(unconfigured_, [&] {
        log.Warn(
            "sessions: the daemon has no truvel-sessions address "
            "(sessions_unconfigured): turns are not archived",
            {{"err", err}});
      });
      return;
    }
    // The new target is journaled only when a put to it succeeds. If that session already holds
    // turns, starting at 0 can raise a conflict, which the next branch resolves.
    if (code == dc::kCodeSessionTaken && !taken_used) {
      taken_used = true;
      archiveTarget own = st_->ownArchive(r.env, r.thread);
      log.Info(
          "sessions: the thread's archive session belongs to another "
          "writer: archiving to this seat's own",
          {{"session", target.id}, {"own", own.id}});
      target = std::move(own);
      first = 0;
      n = 1;
      continue;
    }
    if (code == dc::kCodeTurnConflict && !conflict_used) {
      conflict_used = true;
      auto top = last(target);
      if (!top) {
        log.Warn("sessions: turn not archived: the archive's seqs are unknown",
                 {{"session", target.id}, {"err", top.error()}});
        return;
      }
      // With 0 to 2 already in the archive, the turn is renumbered from 3; an empty session gives
      // -1 + 1 = 0.
      first = *top + 1;
      n = 1;
      continue;
    }
    if (transient(code) && n < kMaxSends) {
      Duration d = backoff.Next();
      // While closing, a turn that failed its first send goes round once more without a pause, and
      // one already sent again is given up. This keeps the time spent draining the queue bounded.
      if (stop_.Fired()) {
        if (n > 1) {
          log.Warn(
              "sessions: turn not archived: the seat closed while the "
              "archive was unreachable",
              {{"err", err}});
          return;
        }
        n++;
        continue;  // one immediate retry when closing
      }
      log.Debug("sessions: archive failed: retrying",
                {{"err", err}, {"retry_in", d}});
      (void)Select({On(stop_), After(d)});
      // Reached when the pause is over or the stop signal cut it short. In the latter case the
      // turn gets this one further send, and the check above ends it if that fails too.
      n++;
      continue;
    }
    // Also reached by a second taken session, a second conflict or the sixth transient failure.
    // The cursor is left alone, so the next turn starts from the same number.
    log.Warn("sessions: turn not archived",
             {{"session", target.id}, {"err", err}});
    return;
  }
}

}  // namespace truvel::supervisor
