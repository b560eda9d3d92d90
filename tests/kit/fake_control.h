// A control server over a real socket, with a Backend that tests script:
// for the tests of the control socket itself and of the commands that talk
// to a running runtime. Header-only, so that only the tests that use it
// link the control library.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/writer.h"
#include "control/server.h"
#include "control/socket.h"

namespace truvel::testkit {

// A subscription whose queue the test fills (Publish) or ends (End). Its
// prompts and permission answers are recorded; an empty option and a blank
// prompt are refused as a seat refuses them.
class FakeSubscription : public control::Subscription {
 public:
  explicit FakeSubscription(std::string seat, std::string thread)
      : seat_(std::move(seat)), thread_(std::move(thread)) {}

  void Close() override {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    events_.Close();
  }
  control::Outbox Events() override { return events_; }
  Error Permit(const std::string& id, const std::string& option) override {
    if (option.empty()) return Error::New("permit: an option is required");
    std::lock_guard l(mu_);
    permits_.emplace_back(id, option);
    return {};
  }
  Error Prompt(const std::string& text) override {
    if (TrimSpace(text).empty()) return Error::New("prompt: no text");
    std::lock_guard l(mu_);
    prompts_.push_back(text);
    (void)Publish(control::Event{
        .Type = "turn.queued",
        .Seat = seat_,
        .Thread = thread_,
        .Turn = Sprintf("local-%d", int64_t(prompts_.size())),
        .Position = int64_t(prompts_.size()) - 1,
        .Session = "open",
        .Re = "prompt",
    });
    return {};
  }
  Error Reply(control::Event e) override {
    if (!Publish(std::move(e))) return Error::New("this attachment has ended");
    return {};
  }

  // The seat's side: `e` stamped now when it has no time.
  bool Publish(control::Event e) {
    if (e.At.time_since_epoch().count() == 0) e.At = SystemClock().Now();
    return events_.TryPut(control::ShareLine(e));
  }
  // Ends the attachment from the seat's side: a fatal error, then closed.
  void End(const std::string& reason) {
    (void)events_.PutLast(
        control::ShareLine(control::Event{.Type = "error",
                                          .At = SystemClock().Now(),
                                          .Seat = seat_,
                                          .Error = reason,
                                          .Fatal = true}));
    Close();
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<std::string> prompts() const {
    std::lock_guard l(mu_);
    return prompts_;
  }
  std::vector<std::pair<std::string, std::string>> permits() const {
    std::lock_guard l(mu_);
    return permits_;
  }

 private:
  const std::string seat_, thread_;
  control::Outbox events_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> prompts_;
  std::vector<std::pair<std::string, std::string>> permits_;
};

// Runs one seat, "s" unless told otherwise; attaching or binding any other
// seat fails with the runtime's wording. Every binding is recorded.
class FakeBackend : public control::Backend {
 public:
  explicit FakeBackend(std::string seat = "s") : seat_(std::move(seat)) {}

  Result<control::Attachment> Attach(const std::string& seat,
                                     const std::string& thread,
                                     const std::string& resume) override {
    if (Error e = known(seat)) return Fail(e);
    std::string th = thread.empty() ? "local" : thread;
    auto sub = std::make_shared<FakeSubscription>(seat, th);
    std::lock_guard l(mu_);
    subs_.push_back(sub);
    return control::Attachment{
        .Subscription = sub,
        .Reply = control::Event{.Type = "attached",
                                .Seat = seat,
                                .Thread = th,
                                .ResumeID = resume,
                                .Driver = "exec",
                                .State = "idle",
                                .Session = "open"},
    };
  }

  Result<control::Event> Bind(const std::string& seat,
                              const control::Binding& b) override {
    if (Error e = known(seat)) return Fail(e);
    if (b.ArchiveSeq < 0) return Fail(Error::New("archive_seq: not negative"));
    std::lock_guard l(mu_);
    bindings_.push_back({seat, b});
    return control::Event{.Type = "bound",
                          .Seat = seat,
                          .Thread = b.Thread,
                          .ResumeID = b.Resume};
  }

  struct Bound {
    std::string Seat;
    control::Binding Binding;
  };
  std::vector<Bound> bindings() const {
    std::lock_guard l(mu_);
    return bindings_;
  }
  std::vector<std::shared_ptr<FakeSubscription>> subs() const {
    std::lock_guard l(mu_);
    return subs_;
  }

 private:
  Error known(const std::string& seat) const {
    if (seat == seat_) return {};
    return Errorf("no seat %q runs in this runtime (it runs: %s)", seat, seat_);
  }

  const std::string seat_;
  mutable std::mutex mu_;
  std::vector<Bound> bindings_;
  std::vector<std::shared_ptr<FakeSubscription>> subs_;
};

// Listens on `path` and serves `backend` in a thread until stopped, the way
// a runtime does: the listener closes first, then the server shuts down.
class TestControlServer {
 public:
  TestControlServer(const std::string& path, control::Backend* backend,
                    bool start = true, Duration firstLine = {})
      : log_(std::make_shared<StringWriter>()),
        server_(backend, Logger(log_.get(), Level::kDebug)) {
    if (firstLine > Duration::zero()) server_.SetFirstLineTimeout(firstLine);
    auto ln = control::Listen(path);
    if (!ln) {
      err_ = ln.error();
      return;
    }
    listener_ = std::move(*ln);
    if (start) Start();
  }
  ~TestControlServer() { Stop(); }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  std::string log() const { return log_->str(); }
  control::Server& server() { return server_; }

  void Start() {
    if (!listener_ || serving_.joinable()) return;
    serving_ = std::thread([this] { serveErr_ = server_.Serve(*listener_); });
  }
  void Stop() {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    server_.Shutdown(std::chrono::seconds(2));
  }
  Error serveError() const { return serveErr_; }

 private:
  std::shared_ptr<StringWriter> log_;
  control::Server server_;
  Error err_;
  Error serveErr_;
  std::unique_ptr<control::Listener> listener_;
  std::thread serving_;
};

}  // namespace truvel::testkit
