#include "control/server.h"

#include <cerrno>

#include "base/format.h"
#include "base/io.h"

namespace truvel::control {

namespace {

// Pauses of the accept loop while the system is out of descriptors or
// memory: from the first to the last, doubling.
constexpr Duration kFirstPause = std::chrono::milliseconds(10);
constexpr Duration kLongestPause = std::chrono::seconds(1);
// How long a connection refused for want of a thread is given to read why.
constexpr Duration kRefusalWrite = std::chrono::seconds(1);

// Sets a zero time to now.
void stamp(Event& e, const Clock* clock) {
  if (e.At.time_since_epoch().count() == 0) e.At = clock->Now();
}

}  // namespace

Error conn::write(Event e) {
  stamp(e, clock_);
  return writeLine(EncodeLine(e));
}

Error conn::writeLine(std::string_view line) {
  std::lock_guard l(mu_);
  return WriteAll(ctx_, fd_.get(), line, SteadyClock::now() + kWriteTimeout);
}

Error conn::fail(const std::string& text) {
  return write(
      Event{.Type = std::string(kError), .Error = text, .Fatal = true});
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

// Accept errors that last while the process or the system is short of
// descriptors or memory: they pass once some are given back.
bool exhausted(const Error& err) {
  int code = ErrnoOf(err);
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

Error Server::Serve(Listener& listener) {
  Duration pause = kFirstPause;
  bool short_of = false;  // logged, and not yet over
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
        (void)Sleep(closing_.first, kFirstPause);
        continue;
      }
      if (!exhausted(c.error())) return c.error();
      if (!short_of) {
        // Once per spell: a client waiting meanwhile learns of it by its
        // own reply deadline.
        log_.Error("control: cannot accept connections for now: retrying",
                   {{"err", c.error()}});
        short_of = true;
      }
      (void)Sleep(closing_.first, pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (short_of) {
      log_.Info("control: accepting connections again");
      short_of = false;
    }
    pause = kFirstPause;

    std::unique_lock l(mu_);
    if (closed_) return {};  // the connection closes on the way out
    auto [ctx, cancel] = WithCancel(Context());
    uint64_t id = next_++;
    auto fd = std::make_shared<UniqueFd>(std::move(*c));
    auto started = StartThread([this, id, fd, ctx = ctx]() mutable {
      serveConn(std::move(*fd), ctx);
      std::lock_guard l(mu_);
      tasks_[id].done = true;
      running_--;
      idle_.notify_all();
    });
    if (!started) {
      l.unlock();
      log_.Error("control: a connection refused: no thread for it",
                 {{"err", started.error()}});
      // A short write, and only to this user: the accepting task must not
      // wait on a client.
      if (!peerIsUs(fd->get())) {
        (void)WriteAll(
            ctx, fd->get(),
            EncodeLine(Event{
                .Type = std::string(kError),
                .At = clock_->Now(),
                .Error = Sprintf("the runtime cannot serve this connection "
                                 "now: %v",
                                 started.error()),
                .Fatal = true}),
            SteadyClock::now() + kRefusalWrite);
      }
      cancel();
      continue;
    }
    task& t = tasks_[id];
    t.cancel = cancel;
    t.thread = std::move(*started);
    running_++;
  }
}

void Server::reap() {
  std::vector<Thread> ended;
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
  for (auto& t : ended) t.Join();
}

void Server::Shutdown(Duration timeout) {
  closing_.second();
  {
    std::unique_lock l(mu_);
    closed_ = true;
    idle_.wait_for(l, timeout, [&] { return running_ == 0; });
  }
  Close();
}

void Server::Close() {
  closing_.second();
  std::vector<Thread> all;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    for (auto& [id, t] : tasks_) t.cancel();
    idle_.wait(l, [&] { return running_ == 0; });
    for (auto& [id, t] : tasks_) all.push_back(std::move(t.thread));
    tasks_.clear();
  }
  for (auto& t : all) t.Join();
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
    auto reply =
        backend_->Bind(req->Seat, Binding{.Thread = req->Thread,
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
  auto reader = StartThread([&, rctx = rctx] {
    serveRequests(lines, *sub, rctx);
    readerDone.Fire();
  });
  if (!reader) {
    log_.Error("control: a client detached: no thread to read its requests",
               {{"seat", seat}, {"err", reader.error()}});
    (void)c.fail(
        Sprintf("the runtime cannot read this connection's requests "
                "now: %v",
                reader.error()));
    return;
  }
  // Everything goes out through the outbox in the order it was put there:
  // the seat's events and the replies to this client's requests. Once the
  // client has detached, the seat puts no more, and what was put before
  // (a reply owed, say) is still written.
  Outbox out = sub->Events();
  bool reading = true;
  for (;;) {
    std::optional<Line> line;
    std::vector<SelectCase> cases{On(ctx), out.OnLine(&line)};
    if (reading) cases.push_back(On(readerDone));
    int i = Select(cases);
    if (i == 0) break;
    if (i == 2) {
      reading = false;
      sub->Close();
      continue;
    }
    if (!line) break;  // closed and drained
    out.Took(*line);
    if (c.writeLine(**line)) break;
  }
  stopReader();
  reader->Join();
  log_.Info("control: a client detached", {{"seat", seat}, {"thread", thread}});
}

void Server::serveRequests(LineReader& lines, Subscription& sub,
                           const Context& ctx) {
  auto reply = [&](Event e) {
    stamp(e, clock_);
    return sub.Reply(std::move(e));
  };
  for (;;) {
    auto line = lines.ReadLine(ctx);
    if (!line) {
      const Error& e = line.error();
      // The client hanging up, or this side ending the connection, needs
      // no word.
      if (!Is(e, ErrEOF) && !ctx.Done()) {
        (void)reply(Event{.Type = std::string(kError),
                          .Error = Sprintf("the connection: %v", e),
                          .Fatal = true});
      }
      return;
    }
    Error werr;
    auto req = DecodeRequest(*line);
    if (!req) {
      werr = reply(Event{.Type = std::string(kError),
                         .Error = "a request that is not JSON"});
    } else if (req->Op == kOpDetach) {
      return;
    } else if (req->Op == kOpPermit) {
      if (Error e = sub.Permit(req->ID, req->Option)) {
        werr = reply(Event{.Type = std::string(kError),
                           .Error = e.message(),
                           .ID = req->ID,
                           .Re = std::string(kOpPermit)});
      } else {
        werr = reply(Event{.Type = std::string(kNotice),
                           .Text = "permission " + req->ID + ": " + req->Option,
                           .ID = req->ID,
                           .Re = std::string(kOpPermit)});
      }
    } else if (req->Op == kOpPrompt) {
      if (Error e = sub.Prompt(req->Text)) {
        werr = reply(Event{.Type = std::string(kError),
                           .Error = e.message(),
                           .Re = std::string(kOpPrompt)});
      }
    } else {
      werr = reply(
          Event{.Type = std::string(kError),
                .Error = Sprintf("op %q: prompt, permit or detach", req->Op)});
    }
    if (werr) return;
  }
}

}  // namespace truvel::control
