// A seat for attach tests behind a real control server: prompts become
// turns that a worker thread of the subscription runs a moment later, the
// way a seat's work loop picks them up.
//
//   "ask <text>"  asks a gated permission (allow_once, reject_once) first;
//                 allowed, it answers "done: <text>"; rejected, it fails.
//   "fail"        fails with "exit status 1".
//   "long <n>"    streams an answer of n words in chunks.
//   anything else is echoed back: "echo from <seat>: <text>".
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/server.h"

namespace truvel::testkit {

// Calls from the client only queue prompts or record answers under mu_, while the one worker
// thread runs the turns in order and puts their events into events_. cv_ serves two waits, for a
// prompt in work() and for an answer in run(), so each wait checks its own condition again when
// woken.
class EchoSub : public control::Subscription {
 public:
  EchoSub(std::string seat, std::string thread)
      : seat_(std::move(seat)), thread_(std::move(thread)) {
    // Started in the constructor's body, when every member the thread uses has been initialized.
    worker_ = std::thread([this] { work(); });
  }
  ~EchoSub() override {
    // Has to come before the join: a worker waiting for a prompt or an answer returns only once
    // closed_ is set.
    Close();
    worker_.join();
  }

  // closed_ changes under mu_ so that the worker cannot miss it between checking and going to
  // sleep. Prompts still queued are dropped. The destructor calls this again after an earlier
  // Close.
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    events_.Close();
    cv_.notify_all();
  }
  control::Outbox Events() override { return events_; }

  // Accepts an answer only for the question now open. Clearing waiting_ makes a second answer to
  // the same question fail. The option is not compared with those offered; run() takes anything
  // but allow_once as a rejection.
  Error Permit(const std::string& id, const std::string& option) override {
    if (option.empty()) return Error::New("permit: an option is required");
    std::lock_guard l(mu_);
    if (!waiting_ || *waiting_ != id) {
      return Errorf(
          "permit: no permission %q is waiting (answered already, or its "
          "turn ended)",
          id);
    }
    waiting_.reset();
    answer_ = option;
    permits_.push_back(id + "=" + option);
    cv_.notify_all();
    return {};
  }

  Error Prompt(const std::string& text) override {
    if (TrimSpace(text).empty()) return Error::New("prompt: no text");
    // Held until the queued event is out: the worker needs mu_ to take the prompt, so its
    // turn.started cannot overtake turn.queued.
    std::lock_guard l(mu_);
    std::string turn = Sprintf("local-%d", ++n_);
    int64_t ahead = int64_t(queue_.size());
    queue_.push_back({turn, text});
    // Ahead of the turn's events, as a seat puts it.
    (void)events_.TryPut(
        control::ShareLine(control::Event{.Type = "turn.queued",
                                          .At = SystemClock().Now(),
                                          .Seat = seat_,
                                          .Thread = thread_,
                                          .Turn = turn,
                                          .Position = ahead,
                                          .Session = "open",
                                          .Re = "prompt"}));
    cv_.notify_all();
    return {};
  }

  // An event without a time is stamped here. Unlike publish(), this reports an event that could
  // not be put, so the caller learns that the attachment is over.
  Error Reply(control::Event e) override {
    if (e.At.time_since_epoch().count() == 0) e.At = SystemClock().Now();
    if (!events_.TryPut(control::ShareLine(e))) {
      return Error::New("this attachment has ended");
    }
    return {};
  }

  std::vector<std::string> permits() const {
    std::lock_guard l(mu_);
    return permits_;
  }

 private:
  struct item {
    std::string turn, text;
  };

  // Fills in the fields that a turn's events share, so run() names only what differs. An event
  // that no longer fits or comes after the end is dropped silently.
  void publish(control::Event e) {
    e.At = SystemClock().Now();
    e.Seat = seat_;
    e.Thread = thread_;
    (void)events_.TryPut(control::ShareLine(e));
  }

  void work() {
    for (;;) {
      item it;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        it = queue_.front();
        queue_.pop_front();
        busy_ = true;
      }
      // A worker takes a moment to start; by then the prompt's reply has
      // reached the client.
      std::unique_lock l(mu_);
      // A pause that Close() can cut short; another prompt's notify does not end it, because the
      // condition looks at closed_ alone. True means closed, and the prompt just taken is dropped
      // without an event.
      if (cv_.wait_for(l, std::chrono::milliseconds(100),
                       [&] { return closed_; })) {
        return;
      }
      // run() locks mu_ itself and the mutex is not recursive. Permit() also needs it free while a
      // turn waits for its answer.
      l.unlock();
      run(it);
      l.lock();
      busy_ = false;
    }
  }

  void run(const item& it) {
    publish({.Type = "turn.started",
             .Turn = it.turn,
             .Source = "local",
             .Text = it.text});
    control::Event done{
        .Type = "turn.finished", .Turn = it.turn, .Source = "local"};
    // substr(4) cuts off "ask ", so "ask write notes.txt" asks about "write notes.txt".
    if (it.text.starts_with("ask ")) {
      std::string id;
      {
        // The question is registered and the old answer cleared before the event goes out. A
        // client that answers at once finds its ID waiting, and the answer to an earlier question
        // cannot settle this one.
        std::lock_guard l(mu_);
        id = Sprintf("perm-%d", ++nperm_);
        waiting_ = id;
        answer_.clear();
      }
      publish({.Type = "permission",
               .Turn = it.turn,
               .Tool = "write_file",
               .ToolKind = "edit",
               .Input = it.text.substr(4),
               .ID = id,
               .Options = {{"allow_once", "Allow once", "allow_once"},
                           {"reject_once", "Reject", "reject_once"}}});
      std::string answer;
      {
        std::unique_lock l(mu_);
        // If Close() ends this wait, the answer may be empty; the pause below then sees closed_ at
        // once and the turn stops without a turn.finished.
        cv_.wait(l, [&] { return closed_ || !answer_.empty(); });
        answer = answer_;
        // The agent takes a moment to go on; by then the answer's notice
        // has reached the client.
        if (cv_.wait_for(l, std::chrono::milliseconds(100),
                         [&] { return closed_; })) {
          return;
        }
      }
      publish({.Type = "permission",
               .Turn = it.turn,
               .Tool = "write_file",
               .ToolKind = "edit",
               .Outcome = answer});
      if (answer == "allow_once") {
        done.Kind = "end_turn";
        done.Text = "done: " + it.text.substr(4);
      } else {
        done.Error = "the permission was rejected";
      }
    } else if (it.text == "fail") {
      done.Error = "exit status 1";
    } else if (it.text.starts_with("long ")) {
      // "long 2" sends the chunks "word0 ", "word1 " and "end.\n"; the finished event then carries
      // "word0 word1 end.", without the line feed.
      int n = std::stoi(it.text.substr(5));
      std::string all;
      for (int i = 0; i < n; i++) {
        std::string w = Sprintf("word%d ", int64_t(i));
        all += w;
        publish({.Type = "chunk", .Turn = it.turn, .Text = w});
      }
      publish({.Type = "chunk", .Turn = it.turn, .Text = "end.\n"});
      done.Kind = "end_turn";
      done.Text = all + "end.";
    } else {
      done.Kind = "done";
      done.Text = "echo from " + seat_ + ": " + it.text;
    }
    publish(std::move(done));
  }

  const std::string seat_, thread_;
  control::Outbox events_;
  // Guards the queue, the counters and the state of the open question. It is mutable so that
  // permits() can lock it while const.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool busy_ = false;
  int64_t n_ = 0, nperm_ = 0;
  std::deque<item> queue_;
  // The ID of the open question; unset when none waits for an answer.
  std::optional<std::string> waiting_;
  // Empty means not answered yet, which works because Permit() refuses an empty option.
  std::string answer_;
  // Accepted answers in order, each as "id=option", e.g. "perm-1=allow_once".
  std::vector<std::string> permits_;
  std::thread worker_;
};

// Runs the one seat `seat`; any other is refused with the runtime's words.
class EchoBackend : public control::Backend {
 public:
  explicit EchoBackend(std::string seat = "echo") : seat_(std::move(seat)) {}

  // Each attachment gets its own EchoSub with its own worker and counters, so every client's turns
  // start at local-1. `resume` is only handed back in the reply.
  Result<control::Attachment> Attach(const std::string& seat,
                                     const std::string& thread,
                                     const std::string& resume) override {
    if (seat != seat_) {
      return Fail(
          Errorf("no seat %q runs in this runtime (it runs: %s)", seat, seat_));
    }
    std::string th = thread.empty() ? "local" : thread;
    auto sub = std::make_shared<EchoSub>(seat, th);
    std::lock_guard l(mu_);
    subs_.push_back(sub);
    return control::Attachment{.Subscription = sub,
                               .Reply = {.Type = "attached",
                                         .Seat = seat,
                                         .Thread = th,
                                         .ResumeID = resume,
                                         .Driver = "exec",
                                         .State = "idle",
                                         .Session = "open"}};
  }
  Result<control::Event> Bind(const std::string&,
                              const control::Binding&) override {
    return Fail(Error::New("bind: not in this test"));
  }

  std::vector<std::shared_ptr<EchoSub>> subs() const {
    std::lock_guard l(mu_);
    return subs_;
  }

 private:
  const std::string seat_;
  mutable std::mutex mu_;
  // Shared ownership keeps a subscription readable after its client has gone, so a test can look
  // at permits() once attach has exited.
  std::vector<std::shared_ptr<EchoSub>> subs_;
};

}  // namespace truvel::testkit
