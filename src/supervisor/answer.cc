/*
 * Turns a seat's result for an inbox message into its journal and network JSON, publishes it and
 * acknowledges the message. Control runs from blocked, which keeps the answer in the journal
 * first, into finish, which sends the files, then the main answer, then writes the published
 * record and calls ack. A failed publication ends that chain before the ack. Publishing needs an
 * open seat session, so a closed one is replaced through sess_, which is shared with the session
 * loop and touched here only under mu_.
 */
#include "supervisor/answer.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "daemonclient/names.h"
#include "drivers/shorten.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace {

// Leaves the key out for an empty value. Fields that must appear even when empty, such as "kind"
// or "tenant", are assigned directly instead.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// The order of the statements is the order of the keys in the text, so moving one changes the
// bytes kept in the journal.
Json finished::ToJson() const {
  Json j = Json::object();
  j["kind"] = Kind;
  putText(j, "text", Text);
  putText(j, "reason", Reason);
  putText(j, "limit", Limit);
  putText(j, "path", Path);
  if (!Artifacts.empty()) j["artifacts"] = Artifacts;
  putText(j, "envId", EnvID);
  putText(j, "threadId", ThreadID);
  putText(j, "url", URL);
  return j;
}

std::string finished::Encode() const { return DumpCompact(ToJson()); }

// The reads report nothing themselves: a value of the wrong type, as in {"kind":1}, surfaces at
// Finish. An absent key leaves its field empty, which matches how ToJson drops empty fields.
Result<finished> finished::Decode(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  JsonReader r(*j);
  finished f;
  r.String("kind", &f.Kind);
  r.String("text", &f.Text);
  r.String("reason", &f.Reason);
  r.String("limit", &f.Limit);
  r.String("path", &f.Path);
  r.StringList("artifacts", &f.Artifacts);
  r.String("envId", &f.EnvID);
  r.String("threadId", &f.ThreadID);
  r.String("url", &f.URL);
  if (Error e = r.Finish()) return Fail(e);
  return f;
}

Json outEvent::ToJson() const {
  Json j = Json::object();
  j["tenant"] = Tenant;
  j["env"] = Env;
  j["seat"] = Seat;
  putText(j, "envId", EnvID);
  putText(j, "threadId", ThreadID);
  putText(j, "url", URL);
  putText(j, "text", Text);
  putText(j, "in_reply_to", InReplyTo);
  putText(j, "reason", Reason);
  putText(j, "limit", Limit);
  putText(j, "path", Path);
  return j;
}

// The kind is part of the id, so a done and a blocked answer to one message do not count as
// duplicates of each other.
std::string answerMsgID(std::string_view msg_id, std::string_view kind) {
  return Sprintf("%s.%s", msg_id, kind);
}

std::string artifactMsgID(std::string_view msg_id, size_t n) {
  return Sprintf("%s.%s.%d", msg_id, kArtifact, n);
}

std::string clipErr(std::string_view text) {
  return drivers::ShortenEllipsis(text, 2000);
}

namespace dc = daemonclient;

namespace {

// Attempts at one publication, and the time limit of each.
constexpr int kPublishAttempts = 6;
// Six attempts of up to 30 seconds make three minutes of publishing at most, with five pauses and
// any wait for a session on top.
constexpr Duration kPublishTimeout = std::chrono::seconds(30);

}  // namespace

// Answers a message with a refusal or failure instead of a driver's result. When keep returns
// false, nothing is published and nothing is acknowledged from here.
void seat::blocked(const Context& shutdown, const Context& wctx,
                   const SessionPtr& sess, const dc::Event& ev,
                   const std::string& id, const drivers::Inbox& in,
                   std::string_view reason, std::string_view limit,
                   const std::string& text, const Logger& log) {
  finished a{.Kind = std::string(kBlocked),
             .Text = text,
             .Reason = std::string(reason),
             .Limit = std::string(limit),
             .EnvID = in.EnvID,
             .ThreadID = in.ThreadID,
             .URL = in.URL};
  // Kept before it goes out, so a redelivery publishes this very answer.
  if (!keep(shutdown, ev, held_,
            journal::Record{.Seq = ev.Seq,
                            .MsgID = id,
                            .State = std::string(journal::kFinished),
                            .ThreadID = in.ThreadID,
                            .Kind = a.Kind,
                            .Result = a.Encode()},
            "finished (blocked)", log)) {
    return;
  }
  finish(shutdown, wctx, sess, ev, id, a, log);
}

// The order matters: whoever sees the main answer can expect its files to have gone out before it,
// and the ack comes last because an acknowledged message is not delivered again.
void seat::finish(const Context& shutdown, const Context& wctx,
                  const SessionPtr& sess, const dc::Event& ev,
                  const std::string& id, const finished& a, const Logger& log) {
  // Tenant and environment come from the session the message arrived under, even if a later
  // session carries the publication, so the payload does not change on a reopen.
  outEvent common{.Tenant = sess->Info.Tenant,
                  .Env = sess->Info.Env,
                  .Seat = name(),
                  .EnvID = a.EnvID,
                  .ThreadID = a.ThreadID,
                  .URL = a.URL,
                  .InReplyTo = id};
  // Path leads and the artifacts follow: "/w/p" with "/w/a" and "/w/b" become files 1, 2 and 3.
  // The place goes into the message id, so another order would give a file a different id on
  // redelivery.
  std::vector<std::string> files;
  if (!a.Path.empty()) files.push_back(a.Path);
  files.insert(files.end(), a.Artifacts.begin(), a.Artifacts.end());
  for (size_t n = 1; n <= files.size(); n++) {
    outEvent e = common;
    e.Path = files[n - 1];
    if (Error err = publishDurable(wctx, sess, kArtifact, artifactMsgID(id, n),
                                   log, e)) {
      log.Error(
          "artifact not published: the message stays unacked and comes back",
          {{"err", err}});
      // Files sent before the failing one go out again with the redelivery, under the ids they
      // already had.
      return;
    }
  }
  outEvent main = common;
  main.Text = a.Text;
  main.Reason = a.Reason;
  main.Limit = a.Limit;
  if (Error err = publishDurable(wctx, sess, a.Kind, answerMsgID(id, a.Kind),
                                 log, main)) {
    log.Error(a.Kind +
                  " not published: the message stays unacked and comes "
                  "back",
              {{"err", err}});
    return;
  }
  // Written before the ack, because ack looks up this id's last record to tell what a redelivery
  // will meet.
  record(journal::Record{.Seq = ev.Seq,
                         .MsgID = id,
                         .State = std::string(journal::kPublished),
                         .ThreadID = a.ThreadID,
                         .Kind = a.Kind},
         journal::kPublished, log);
  ack(shutdown, ev, id, log);
}

void seat::ack(const Context& ctx, const dc::Event& ev, const std::string& id,
               const Logger& log) {
  // No in-progress beat may follow the acknowledgement: the daemon would
  // refuse it as an unknown ack id.
  if (held_) held_->stop();
  if (Error err = settle(ctx, ev, dc::kAck)) {
    // Nothing is written: what the redelivery meets is what the journal
    // holds, which is said as it is.
    std::string then = "the redelivery will be acked";
    auto last = j_->Last(id);
    // An id without a record gives an empty state, which ends in the last branch below: the
    // redelivery runs again.
    std::string_view st = last ? std::string_view(last->State) : "";
    if (st == journal::kFinished) {
      then = "the redelivery publishes the kept answer again";
    } else if (st != journal::kPublished && st != journal::kAcked &&
               st != journal::kRefused) {
      then = "the journal holds no answer: the redelivery runs again";
    }
    // A vanished ack id is logged as information and other failures as warnings; both leave the
    // journal as it was.
    if (dc::Code(err) == dc::kCodeNoMessage) {
      log.Info("the ack id is gone (AckWait passed or the daemon restarted): " +
               then);
    } else {
      log.Warn("ack failed: " + then, {{"err", err}});
    }
    return;
  }
  record(
      journal::Record{
          .Seq = ev.Seq, .MsgID = id, .State = std::string(journal::kAcked)},
      journal::kAcked, log);
  log.Info("acked");
}

// Returns an empty error once the daemon has accepted the message, otherwise the last publish
// error, or a session error if wctx ends while no session is open.
Error seat::publishDurable(const Context& wctx, const SessionPtr& sess,
                           std::string_view kind, const std::string& msg_id,
                           const Logger& log, const outEvent& payload) {
  // Encoded once, so the attempts all send the same bytes.
  const std::string data = DumpCompact(payload.ToJson());
  dc::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  // The limit sits in the error branch, not here: the sixth failure returns without another pause.
  for (int attempt = 1;; attempt++) {
    // Each attempt under an open session of the seat's: without one the
    // daemon would take the answer as the user's, not the seat's.
    SessionPtr live = answerSession(wctx, sess, log);
    if (!live)
      return Errorf("no seat session to publish under: %v", wctx.Err());
    dc::PublishRequest req;
    req.Seat = name();
    req.Subject = dc::Subject(sess->Info.Env, name(), kind);
    req.Data = data;
    // The id stays the same across attempts. If an earlier one was stored but its reply got lost,
    // the repeat is dropped within the duplicate window.
    req.Header = {{"Nats-Msg-Id", {msg_id}}};
    req.Persist = true;
    auto [c, cancel] = WithTimeout(wctx, kPublishTimeout);
    auto got = o_.Daemon->Publish(c, req);
    cancel();
    if (got) {
      log.Info("published", {{"kind", kind},
                             {"subject", got->Subject},
                             {"stream_seq", got->Seq},
                             {"nats_msg_id", msg_id}});
      return {};
    }
    Error err = got.error();
    std::string code = dc::Code(err);
    // These two refusals end the attempts at once; an error such as "unavailable" is retried.
    if (code == dc::kCodeNoSeat || code == dc::kCodeDenied ||
        attempt == kPublishAttempts || wctx.Done()) {
      return err;
    }
    // The wait below ends on the first of three events: the session closing, wctx ending (index 1,
    // which gives up) or the full pause.
    Duration d = bo.Next();
    log.Warn("publish failed: retrying",
             {{"kind", kind}, {"err", err}, {"retry_in", d}});
    // A session that ends meanwhile is reopened by the next attempt.
    if (Select({On(live->Done()), On(wctx), After(d)}) == 1) return err;
  }
}

dc::SessionRequest seat::sessionRequest() const {
  // The ack wait goes along so that a daemon whose duplicate window is
  // shorter refuses the session rather than storing an answer twice.
  return dc::SessionRequest{.Scope = m_.Scope,
                            .Name = "truvel-runtime/" + m_.Seat,
                            .Seat = m_.Seat,
                            .AckWait = m_.AckWait};
}

// Tries the message's own session, then the shared one, then opens a new one. Returns null only
// when wctx has ended.
seat::SessionPtr seat::answerSession(const Context& wctx,
                                     const SessionPtr& pulled,
                                     const Logger& log) {
  if (pulled && !pulled->Done().Fired()) return pulled;
  dc::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  for (;;) {
    {
      // The lock covers just this look, so mu_ is not held during the open call or the sleep.
      std::lock_guard<std::mutex> l(mu_);
      if (sess_ && !sess_->Done().Fired()) return sess_;
    }
    // The serve loop is busy with this very message, so the answer opens
    // the next session itself; the session loop serves it afterwards.
    auto opened = o_.Daemon->OpenSession(wctx, sessionRequest());
    if (opened) {
      std::lock_guard<std::mutex> l(mu_);
      // Stored for the later publications of the same answer, which find it above instead of
      // opening one each.
      sess_ = std::move(*opened);
      return sess_;
    }
    if (wctx.Done()) return nullptr;
    Duration d = bo.Next();
    log.Warn("the seat session is gone: the answer waits for the next one",
             {{"err", opened.error()}, {"retry_in", d}});
    if (Sleep(wctx, d)) return nullptr;
  }
}

}  // namespace truvel::supervisor
