#include "control/server.h"

#include <cerrno>

#include "base/format.h"
#include "base/io.h"

namespace truvel::control {

Error conn::write(Event e) {
  if (e.At.time_since_epoch().count() == 0) e.At = clock_->Now();
  std::string line = EncodeLine(e);
  std::lock_guard l(mu_);
  return WriteAll(ctx_, fd_.get(), line, SteadyClock::now() + kWriteTimeout);
}

Error conn::fail(const std::string& text) {
  return write(Event{.Type = std::string(kError), .Error = text, .Fatal = true});
}

Server::Server(Backend* backend, Logger log, const Clock* clock)
    : backend_(backend),
      log_(std::move(log)),
      clock_(clock ? clock : &SystemClock()) {}

Server::~Server() { Close(); }

namespace {

// Accept errors that say nothing about the listener itself.
bool temporary(const Error& err) {
  if (Is(err, ErrTimeout)) return true;
  int code = ErrnoOf(err);
  return code == EAGAIN || code == EINTR || code == ECONNABORTED;
}

}  // namespace

Error Server::Serve(Listener& listener) {
  for (;;) {
    reap();
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
    }
    auto c = listener.Accept(Context());
    if (!c) {
      {
        std::lock_guard l(mu_);
        if (closed_) return {};
      }
      if (Is(c.error(), ErrListenerClosed)) return {};
      if (temporary(c.error())) {
        // A background context is never cancelled: the pause always ends.
        (void)Sleep(Context(), std::chrono::milliseconds(10));
        continue;
      }
      return c.error();
    }
    std::lock_guard l(mu_);
    if (closed_) return {};  // the connection closes on the way out
    auto [ctx, cancel] = WithCancel(Context());
    uint64_t id = next_++;
    task& t = tasks_[id];
    t.cancel = cancel;
    running_++;
    t.thread = std::thread(
        [this, id, fd = std::move(*c), ctx = ctx]() mutable {
          serveConn(std::move(fd), ctx);
          std::lock_guard l(mu_);
          tasks_[id].done = true;
          running_--;
          idle_.notify_all();
        });
  }
}

void Server::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second.done) {
        ended.push_back(std::move(it->second.thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.join();
}

void Server::Shutdown(Duration timeout) {
  {
    std::unique_lock l(mu_);
    closed_ = true;
    idle_.wait_for(l, timeout, [&] { return running_ == 0; });
  }
  Close();
}

void Server::Close() {
  std::vector<std::thread> all;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    for (auto& [id, t] : tasks_) t.cancel();
    idle_.wait(l, [&] { return running_ == 0; });
    for (auto& [id, t] : tasks_) all.push_back(std::move(t.thread));
    tasks_.clear();
  }
  for (auto& t : all) t.join();
}

void Server::serveConn(UniqueFd fd, Context ctx) {
  if (Error e = peerIsUs(fd.get())) {
    // Not a word to someone else: not even what was wrong.
    log_.Warn("control: a client refused", {{"err", e}});
    return;
  }
  conn c(std::move(fd), ctx, clock_);
  LineReader lines(c.fd(), kMaxLine, kReadBuffer);
  auto first = lines.ReadLine(ctx, SteadyClock::now() + first_line_timeout_);
  if (!first) return;
  auto req = DecodeRequest(*first);
  if (req && serveLive(c, *req, ctx)) return;
  if (!req || (req->Op != kOpAttach && req->Op != kOpBind)) {
    (void)c.fail("the first request must be attach or bind");
    return;
  }

  if (req->Op == kOpBind) {
    auto reply = backend_->Bind(
        req->Seat, Binding{.Thread = req->Thread,
                           .Resume = req->Resume,
                           .Archive = req->Archive,
                           .ArchiveSeq = req->ArchiveSeq});
    if (!reply) {
      (void)c.fail(reply.error().message());
      return;
    }
    log_.Info("control: a thread bound", {{"seat", req->Seat},
                                          {"thread", req->Thread},
                                          {"resume_id", reply->ResumeID}});
    (void)c.write(*reply);
    return;
  }

  auto at = backend_->Attach(req->Seat, req->Thread, req->Resume);
  if (!at) {
    (void)c.fail(at.error().message());
    return;
  }
  std::shared_ptr<Subscription> sub = at->Subscription;
  struct closer {
    Subscription* s;
    ~closer() { s->Close(); }
  } closeSub{sub.get()};
  if (c.write(at->Reply)) return;
  std::string seat = req->Seat, thread = at->Reply.Thread;
  log_.Info("control: a client attached", {{"seat", seat}, {"thread", thread}});

  auto [rctx, stopReader] = WithCancel(ctx);
  Signal readerDone;
  std::thread reader([&, rctx = rctx] {
    serveRequests(c, lines, *sub, rctx);
    readerDone.Fire();
  });
  Chan<Event> events = sub->Events();
  for (;;) {
    std::optional<Event> ev;
    int i = Select({On(readerDone), On(ctx), OnRecv(events, &ev)});
    if (i != 2 || !ev) break;
    if (c.write(std::move(*ev))) break;
  }
  stopReader();
  reader.join();
  log_.Info("control: a client detached", {{"seat", seat}, {"thread", thread}});
}

void Server::serveRequests(conn& c, LineReader& lines, Subscription& sub,
                           const Context& ctx) {
  for (;;) {
    auto line = lines.ReadLine(ctx);
    if (!line) {
      const Error& e = line.error();
      // The client hanging up, or this side ending the connection, needs
      // no word.
      if (!Is(e, ErrEOF) && !ctx.Done()) {
        (void)c.fail(Sprintf("the connection: %v", e));
      }
      return;
    }
    Error werr;
    auto req = DecodeRequest(*line);
    if (!req) {
      werr = c.write(Event{.Type = std::string(kError),
                           .Error = "a request that is not JSON"});
    } else if (req->Op == kOpDetach) {
      return;
    } else if (req->Op == kOpPermit) {
      if (Error e = sub.Permit(req->ID, req->Option)) {
        werr = c.write(Event{.Type = std::string(kError),
                             .Error = e.message(),
                             .ID = req->ID,
                             .Re = std::string(kOpPermit)});
      } else {
        werr = c.write(Event{.Type = std::string(kNotice),
                             .Text = "permission " + req->ID + ": " +
                                     req->Option,
                             .ID = req->ID,
                             .Re = std::string(kOpPermit)});
      }
    } else if (req->Op == kOpPrompt) {
      auto r = sub.Prompt(req->Text);
      if (!r) {
        werr = c.write(Event{.Type = std::string(kError),
                             .Error = r.error().message(),
                             .Re = std::string(kOpPrompt)});
      } else if (!r->Type.empty()) {
        Event ev = std::move(*r);
        ev.Re = std::string(kOpPrompt);
        werr = c.write(std::move(ev));
      }
    } else {
      werr = c.write(
          Event{.Type = std::string(kError),
                .Error = Sprintf("op %q: prompt, permit or detach", req->Op)});
    }
    if (werr) return;
  }
}

}  // namespace truvel::control
