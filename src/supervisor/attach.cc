// What a control client asks of a seat: to attach (then to submit prompts
// and answer permissions through its subscription) or to bind a thread.
#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "config/manifest.h"
#include "daemonclient/names.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace {

// The thread prompts go to when an attachment names none.
constexpr std::string_view kLocalThread = "local";

// The highest archive sequence a bind may set: each turn numbers two more
// after it, and this leaves room for more turns than a thread will ever
// have before a signed 64-bit number would overflow.
constexpr int64_t kMaxArchiveSeq = int64_t(1) << 62;

// attach and bind both refuse through this helper, so a client reads the same words whichever
// request it made. The quoted %q makes stray spaces in the value visible.
Error badThread(std::string_view thread) {
  return Errorf(
      "thread %q: letters, digits and . _ : -, at most 128, not starting "
      "with -",
      thread);
}

Error badResume(std::string_view resume) {
  return Errorf(
      "resume %q: letters, digits and . _ : -, at most 128, not starting "
      "with -",
      resume);
}

}  // namespace

std::string seat::sessionWord() { return session() ? "open" : "closed"; }

// Validates first, then binds, subscribes and takes a snapshot for the reply. A refusal at any
// step returns before an Attachment exists.
Result<control::Attachment> seat::attach(std::string thread,
                                         const std::string& resume) {
  // The default is filled in ahead of the check, so the binding, the subscription and the reply
  // all carry the thread really used: "" becomes "local".
  if (thread.empty()) thread = std::string(kLocalThread);
  if (!config::ValidThreadID(thread)) return Fail(badThread(thread));
  if (!resume.empty()) {
    if (!config::ValidResumeID(resume)) return Fail(badResume(resume));
    // Binding comes before the reply is built, so the ResumeID read there is the new one. Without
    // a resume id this is skipped and the reply gives whatever the thread already had.
    if (Error err = j_->Bind(thread, resume, "", 0)) {
      return Fail(Errorf("binding the thread to %s: %w", resume, err));
    }
    log_.Info("an attached client bound a thread to a driver session",
              {{"thread", thread}, {"resume_id", resume}});
  }
  auto s = hub_.add(thread);
  if (!s) return Fail(s.error());

  control::Event reply{.Type = std::string(control::kAttached),
                       .At = clock().Now(),
                       .Seat = name(),
                       .Thread = thread,
                       .ResumeID = j_->ResumeID(thread),
                       .Driver = drv_->Kind()};
  {
    // State and session are read under one lock so that they describe the same moment. The
    // subscription was added earlier: a change after this snapshot finds it already in the hub.
    std::lock_guard<std::mutex> l(mu_);
    reply.State = state_;
    reply.Session = sess_ ? "open" : "closed";
  }
  return control::Attachment{.Subscription = *s, .Reply = std::move(reply)};
}

Result<control::Event> seat::bind(const control::Binding& b) {
  if (!config::ValidThreadID(b.Thread)) return Fail(badThread(b.Thread));
  if (!b.Resume.empty() && !config::ValidResumeID(b.Resume)) {
    return Fail(badResume(b.Resume));
  }
  if (!b.Archive.empty() && !daemonclient::ValidArchiveID(b.Archive)) {
    return Fail(
        Errorf("archive %q: 8 to 128 of letters, digits, _ and -", b.Archive));
  }
  if (b.ArchiveSeq < 0) return Fail(Error::New("archive_seq: not negative"));
  if (b.ArchiveSeq > kMaxArchiveSeq) {
    return Fail(Errorf(
        "archive_seq %d: at most %d (the thread's next turns are numbered "
        "from it)",
        b.ArchiveSeq, kMaxArchiveSeq));
  }
  if (Error err = j_->Bind(b.Thread, b.Resume, b.Archive, b.ArchiveSeq)) {
    return Fail(Errorf("binding thread %s: %w", b.Thread, err));
  }
  log_.Info(
      "a thread bound to a driver session",
      {{"thread", b.Thread}, {"resume_id", b.Resume}, {"archive", b.Archive}});
  return control::Event{.Type = std::string(control::kBound),
                        .At = clock().Now(),
                        .Seat = name(),
                        .Thread = b.Thread,
                        .ResumeID = j_->ResumeID(b.Thread)};
}

Error seat::submit(sub& to, const std::string& thread,
                   const std::string& text) {
  if (TrimSpace(text).empty()) return Error::New("prompt: no text");
  // Spent even when the queue refuses the prompt.
  const uint64_t n = local_.fetch_add(1) + 1;
  const std::string id = Sprintf("local-%d", n);
  control::Event reply{.Type = std::string(control::kTurnQueued),
                       .At = clock().Now(),
                       .Seat = name(),
                       .Thread = thread,
                       .Turn = id,
                       .Session = sessionWord(),
                       .Re = std::string(control::kOpPrompt)};
  if (reply.Session == "closed") {
    reply.Text =
        "the seat has no session open (the daemon is offline or restarting): "
        "the turn runs once it has";
  }
  std::lock_guard<std::mutex> l(qmu_);
  if (queue_.Closed()) {
    return Errorf("seat %s is closing: the prompt was not queued", name());
  }
  // The reply goes in under the hub's lock together with the put, so no
  // event of the turn can be published ahead of it.
  return hub_.reply(&to, [&]() -> Result<control::Event> {
    if (!queue_.TrySend(
            work{.local = localTurn{
                     .id = id, .thread = thread, .text = text, .n = n}})) {
      return Fail(Errorf("seat %s has %d turns queued: try again once some ran",
                         name(), int64_t(kQueueSize)));
    }
    reply.Position = std::max<int64_t>(int64_t(queue_.size()) - 1, 0);
    return reply;
  });
}

}  // namespace truvel::supervisor
