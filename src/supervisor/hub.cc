/*
 * Fans a seat's events out to its attached clients and brings their permission answers back to the
 * waiting turn. An event is stamped, shown to the live view, encoded once and put on each outbox;
 * a full outbox costs its client the attachment. A permission question is registered under a new
 * id, published like any other event, and then blocks its turn until an answer, the last
 * detachment or the context ends the wait. One non-recursive mutex guards the attachments, the
 * questions and the closed flag, and publishing takes it, so nothing that holds it may publish.
 */
#include "supervisor/hub.h"

#include <algorithm>

#include "base/format.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

void sub::Close() { h_->remove(this); }

Error sub::Permit(const std::string& id, const std::string& option) {
  return h_->answer(id, option);
}

Error sub::Prompt(const std::string& text) {
  return h_->owner()->submit(*this, thread_, text);
}

// The event is ready already, so the callback cannot fail. It moves the event out and is good for
// one call, which is all the hub makes.
Error sub::Reply(control::Event e) {
  return h_->reply(this, [&]() -> Result<hubEvent> { return std::move(e); });
}

void hub::publish(hubEvent e) {
  e.Seat = seat_->name();
  if (e.At.time_since_epoch().count() == 0) e.At = seat_->o_.Now->Now();
  // The live view follows every event, watched or not.
  seat_->live_.observe(e);
  {
    std::lock_guard<std::mutex> l(mu_);
    // With nobody attached the cost of encoding is saved.
    if (subs_.empty()) return;
  }
  // Once for every client, and outside the lock: a big text takes a while.
  control::Line line = control::ShareLine(e);
  // The list may have changed while the lock was free: the line goes to whoever is attached now.
  // Concurrent publishes are queued in the order they get this lock.
  std::lock_guard<std::mutex> l(mu_);
  // A removal shifts the next client into slot i, so i moves on only after a successful put. With
  // three clients and the second one full, the third becomes index 1 and is served next.
  for (size_t i = 0; i < subs_.size();) {
    sub* s = subs_[i].get();
    // Only the hub fills an outbox and the client only empties it, so room
    // seen here is room at the put: the put never waits.
    if (s->ch_.TryPut(line)) {
      i++;
    } else {
      removeLocked(s, kFellBehind);  // takes subs_[i] out
    }
  }
}

void hub::removeLocked(sub* s, std::string_view reason) {
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [s](const auto& p) { return p.get() == s; });
  // A client that is gone already is left alone, which makes a second detach harmless.
  if (it == subs_.end()) return;
  // The list may hold the last reference; without this one the erase could destroy `s` while its
  // outbox is still used below.
  std::shared_ptr<sub> keep = std::move(*it);
  subs_.erase(it);
  if (!reason.empty()) {
    (void)s->ch_.PutLast(
        control::ShareLine(control::Event{.Type = std::string(control::kError),
                                          .At = seat_->o_.Now->Now(),
                                          .Seat = seat_->name(),
                                          .Error = std::string(reason),
                                          .Fatal = true}));
  }
  s->ch_.Close();
  if (subs_.empty()) {
    // Nobody is left to answer: every waiting question ends unanswered.
    for (auto& [id, ans] : perms_) (void)ans.TrySend(std::string());
    perms_.clear();
  }
}

void hub::remove(sub* s) {
  std::lock_guard<std::mutex> l(mu_);
  removeLocked(s, "");
}

void hub::close(std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  // Set under the same lock as the removals, so no attachment or question can slip in between.
  closed_ = true;
  while (!subs_.empty()) removeLocked(subs_.front().get(), reason);
}

Error hub::reply(sub* s, const std::function<Result<hubEvent>()>& put) {
  std::lock_guard<std::mutex> l(mu_);
  if (std::find_if(subs_.begin(), subs_.end(), [s](const auto& p) {
        return p.get() == s;
      }) == subs_.end()) {
    return Error::New("this attachment has ended");
  }
  // A reply is small: room for the longest line keeps it from failing
  // after `put` acted.
  if (!s->ch_.Room(control::kMaxLine + 1)) {
    removeLocked(s, kFellBehind);
    return Error::New(std::string(kFellBehind));
  }
  // Runs with mu_ held, so `put` must not call back into a method that locks this hub. When it
  // fails, nothing is queued and the client stays attached. The seat's name is not filled in here
  // as publish does: `put` has to set it.
  auto e = put();
  if (!e) return e.error();
  if (e->At.time_since_epoch().count() == 0) e->At = seat_->o_.Now->Now();
  (void)s->ch_.TryPut(control::ShareLine(*e));
  return {};
}

size_t hub::attached() const {
  std::lock_guard<std::mutex> l(mu_);
  return subs_.size();
}

bool hub::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

Result<std::shared_ptr<sub>> hub::add(std::string thread) {
  auto s = std::make_shared<sub>(this, std::move(thread));
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Fail(Errorf("seat %s is closing", seat_->name()));
  subs_.push_back(s);
  return s;
}

std::pair<std::string, bool> hub::ask(const Context& ctx, std::string_view turn,
                                      std::string_view thread,
                                      const drivers::Permission& p) {
  // One slot lets the answering side leave its value without waiting, even before the Select below
  // has begun.
  Chan<std::string> ans(1);
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Put to nobody: the driver decides as for an unanswered question.
    if (closed_ || subs_.empty()) return {"", false};
    nperm_++;
    id = Sprintf("perm-%d", nperm_);
    // Registered before the question is published, so that a very quick answer finds its id.
    perms_.emplace(id, ans);
  }
  // Drops the question on every way out, such as a fired context. Erasing an id that was answered
  // already does nothing.
  struct forget {
    hub* h;
    const std::string& id;
    ~forget() {
      std::lock_guard<std::mutex> l(h->mu_);
      h->perms_.erase(id);
    }
  } forget_id{this, id};

  hubEvent e{.Type = "permission",
             .Thread = std::string(thread),
             .Turn = std::string(turn),
             .Tool = p.Tool,
             .ToolKind = p.ToolKind,
             .Input = p.Input,
             .ID = id};
  for (const auto& o : p.Options) {
    e.Options.push_back(
        control::Option{.ID = o.ID, .Name = o.Name, .Kind = o.Kind});
  }
  // If this very publish detaches the last client, the question gets an empty answer and the wait
  // below ends at once.
  publish(std::move(e));
  seat_->log_.Info("a gated permission is put to the attached clients",
                   {{"turn", turn}, {"tool", p.Tool}, {"id", id}});

  std::optional<std::string> got;
  // An empty string is the mark of "nobody answered", sent when the last client leaves.
  if (Select({OnRecv(ans, &got), On(ctx)}) == 0 && got && !got->empty()) {
    return {*got, true};
  }
  return {"", false};
}

Error hub::answer(const std::string& id, const std::string& option) {
  // Refused because an empty option would read as no answer in ask.
  if (option.empty()) return Error::New("permit: an option is required");
  std::lock_guard<std::mutex> l(mu_);
  auto it = perms_.find(id);
  if (it == perms_.end()) {
    return Errorf(
        "permit: no permission %q is waiting (answered already, or its turn "
        "ended)",
        id);
  }
  // Taken out before the put, so that no second answer reaches the slot.
  Chan<std::string> ans = it->second;
  perms_.erase(it);
  (void)ans.TrySend(option);
  return {};
}

void seat::announce(const daemonclient::Event& ev) {
  if (hub_.attached() == 0) return;
  drivers::Inbox in;
  // A payload that does not parse leaves `in` empty, and the message is still announced by its id.
  if (auto got = drivers::Inbox::FromJson(ev.Data)) in = std::move(*got);
  std::string sender;
  if (ev.Sender) {
    sender = ev.Sender->SPIFFEID;
    if (!ev.Sender->Verified) sender += " (unverified)";
  }
  hub_.publish(hubEvent{.Type = "nats.inbox",
                        .Thread = in.ThreadID,
                        .MsgID = ev.MsgID(),
                        .Sender = std::move(sender),
                        .Text = clipErr(in.Text),
                        .ResumeID = in.ResumeID});
}

std::function<void(const drivers::Event&)> seat::driverEvents(
    std::string turn, std::string thread) {
  // The callback owns copies of both strings but holds the seat by pointer, so it must not be
  // called after the seat is gone.
  return [this, turn = std::move(turn),
          thread = std::move(thread)](const drivers::Event& e) {
    hub_.publish(hubEvent{.Type = e.Type,
                          .Thread = thread,
                          .Turn = turn,
                          .Text = e.Text,
                          .Tool = e.Tool,
                          .ToolKind = e.ToolKind,
                          .Status = e.Status,
                          .Input = e.Input,
                          .Outcome = e.Outcome});
  };
}

std::function<std::pair<std::string, bool>(const Context&,
                                           const drivers::Permission&)>
seat::permit(std::string turn, std::string thread) {
  return [this, turn = std::move(turn), thread = std::move(thread)](
             const Context& ctx, const drivers::Permission& p) {
    return hub_.ask(ctx, turn, thread, p);
  };
}

}  // namespace truvel::supervisor
