// truvel-runtime attach <seat>: join a seat of the runtime on this
// machine, watch its events, run prompts as local turns and answer the
// permissions it asks. Detaching leaves the seat and its agent running.
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include "base/chan.h"
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/thread.h"
#include "cli/attach_out.h"
#include "cli/attach_render.h"
#include "cli/attach_term.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "control/client.h"
#include "control/socket.h"

namespace truvel::cli {
namespace {

// 1 MiB less 1 KiB: the longest line taken as a prompt. Whether its
// request fits the control socket's line is checked as it is sent, since
// escaping can make it up to six times longer.
constexpr size_t kMaxInputLine = 1047552;
// Turns that finished before this client heard they were its own.
constexpr size_t kEarlyMax = 256;

const char kAttachUsage[] =
    "attach takes one seat: truvel-runtime attach <seat> [--thread ID] "
    "[--resume SESSION]";
const char kHint[] =
    "a permission waits: answer y (allow once), n (reject), or the number of "
    "an option";

// A reader that is not an FdReader, or a null pointer, gives -1, which callers take as "no
// descriptor": no terminal check, no line editor, and plain Read calls.
int fdOf(const std::shared_ptr<Reader>& r) {
  auto* f = dynamic_cast<FdReader*>(r.get());
  return f ? f->fd() : -1;
}
int fdOf(const std::shared_ptr<Writer>& w) {
  auto* f = dynamic_cast<FdWriter*>(w.get());
  return f ? f->fd() : -1;
}

// Standard input as lines: a descriptor is read under the context, any
// other reader as it comes.
class lineInput {
 public:
  explicit lineInput(std::shared_ptr<Reader> r)
      : r_(std::move(r)), fd_(fdOf(r_)) {}

  // The next line without its line feed; ErrEOF at the end (a last line
  // without a line feed is a line); ErrLineTooLong ends the input too.
  Result<std::string> next(const Context& ctx) {
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.size() > kMaxInputLine) return Fail(ErrLineTooLong);
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxInputLine) return Fail(ErrLineTooLong);
      if (eof_) {
        if (buf_.empty()) return Fail(ErrEOF);
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
      char chunk[65536];
      Result<size_t> n =
          fd_ >= 0 ? ReadSome(ctx, fd_, chunk) : r_->Read(chunk, sizeof chunk);
      if (!n) {
        if (Is(n.error(), ErrEOF)) {
          eof_ = true;
          continue;
        }
        return Fail(n.error());
      }
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  std::shared_ptr<Reader> r_;
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// An empty NO_COLOR counts as unset.
bool noColour() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// One attachment's main loop and its counters.
class session {
 public:
  // `err` takes what JSON mode keeps off standard output.
  session(control::Client& c, renderer& r, Writer& err, bool interactive)
      : c_(c), r_(r), err_(err), interactive_(interactive) {}

  Error run(const Context& ctx, Chan<std::string> lines,
            Chan<control::Event> events, const Error& eventsErr) {
    bool inputOpen = true;
    for (;;) {
      bool takeInput = inputOpen && (interactive_ || perm_ ||
                                     (awaiting_ == 0 && running_ == 0));
      std::optional<control::Event> ev;
      std::optional<std::string> line;
      std::vector<SelectCase> cases{On(ctx), OnRecv(events, &ev)};
      if (takeInput) cases.push_back(OnRecv(lines, &line));
      int got = Select(cases);
      if (got == 0) {
        detach();
        return {};
      }
      if (got == 1) {
        if (!ev) {
          if (Is(eventsErr, ErrEOF)) {
            return Error::New("the runtime closed the attachment");
          }
          return eventsErr;
        }
        if (Error e = onEvent(*ev)) return cancelledOr(ctx, e);
        if (ev->Type == "error" && ev->Fatal) return Error::New(ev->Error);
        if (!inputOpen && awaiting_ == 0 && running_ == 0) {
          detach();
          return outcome();
        }
        continue;
      }
      if (!line) {
        inputOpen = false;
        if (interactive_ || (awaiting_ == 0 && running_ == 0)) {
          detach();
          return outcome();
        }
        continue;  // draining: the own turns' ends come as events
      }
      if (Error e = onLine(*line)) return cancelledOr(ctx, e);
    }
  }

 private:
  // An output write that gave up because ctx fired (nobody read it) ends
  // the attachment as Ctrl+C does.
  Error cancelledOr(const Context& ctx, Error err) {
    if (!ctx.Done()) return err;
    detach();
    return {};
  }

  void detach() {
    (void)c_.Detach();
    (void)r_.notice("detached");
  }

  Error outcome() const {
    if (failed_ == 0) return {};
    return Errorf("%d of this client's turns failed", failed_);
  }

  Error onLine(const std::string& raw) {
    std::string text(TrimSpace(raw));
    if (text.empty()) return {};
    if (perm_) {
      const control::Option* o = pickOption(perm_->Options, text);
      if (!o) return r_.notice(kHint);
      std::string id = perm_->ID, option = o->ID;
      perm_.reset();
      return c_.Permit(id, option);
    }
    // The runtime reads lines of at most kMaxLine bytes, and escaping can
    // make a request six times its text ('<', '>' and '&').
    size_t line = control::EncodeLine(
                      control::Request{.Op = std::string(control::kOpPrompt),
                                       .Text = text})
                      .size() -
                  1;
    if (line > control::kMaxLine) {
      ++failed_;
      std::string why = Sprintf(
          "this prompt was not sent: as a request it takes %d bytes, and the "
          "runtime reads at most %d (JSON writes each <, > and & as six)",
          int64_t(line), int64_t(control::kMaxLine));
      if (r_.json()) return err_.Write("truvel-runtime attach: " + why + "\n");
      return r_.alert(why);
    }
    if (Error e = c_.Prompt(text)) return e;
    ++awaiting_;
    return {};
  }

  // Moves each own turn through the counters: awaiting_ from the prompt to its reply, then
  // running_ until turn.finished, with failed_ added on an error. A refused prompt goes from
  // awaiting_ straight to failed_.
  Error onEvent(const control::Event& e) {
    if (e.Re == "prompt" && e.Type == "turn.queued") {
      if (awaiting_ > 0) --awaiting_;
      // Must precede the turn's later events: render() uses it to mark turn.started as "yours",
      // and the turn.finished branch uses it to lower running_.
      r_.addOwn(e.Turn);
      // The turn may have run and ended before its queued reply came.
      if (auto it = early_.find(e.Turn); it != early_.end()) {
        // The end was already seen, so the turn never enters running_. Counting it there would
        // keep piped input waiting for a second end.
        if (it->second) ++failed_;
        early_.erase(it);
        forget(e.Turn);
        r_.forgetOwn(e.Turn);
      } else {
        ++running_;
      }
    } else if (e.Re == "prompt" && e.Type == "error") {
      if (awaiting_ > 0) --awaiting_;
      ++failed_;
    } else if (e.Type == "turn.finished") {
      if (r_.isOwn(e.Turn)) {
        if (running_ > 0) --running_;
        if (!e.Error.empty()) ++failed_;
      } else if (awaiting_ > 0 && e.Source == "local") {
        early_[e.Turn] = !e.Error.empty();
        order_.push_back(e.Turn);
        // Turns of other clients are never claimed, so the oldest entry goes once there are 257.
        // order_ holds the same turns as early_, by arrival.
        if (order_.size() > kEarlyMax) {
          early_.erase(order_.front());
          order_.pop_front();
        }
      }
      // A question ends with its turn, so the next line is a prompt again.
      if (perm_ && perm_->Turn == e.Turn) perm_.reset();
    } else if (e.Type == "permission" && !e.ID.empty()) {
      perm_ = e;
    }
    Error err = r_.render(e);
    if (e.Type == "turn.finished") r_.forgetOwn(e.Turn);
    return err;
  }

  void forget(const std::string& turn) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it == turn) {
        order_.erase(it);
        break;
      }
    }
  }

  control::Client& c_;
  renderer& r_;
  Writer& err_;
  const bool interactive_;
  int64_t awaiting_ = 0;
  int64_t running_ = 0;
  int64_t failed_ = 0;
  std::optional<control::Event> perm_;
  std::map<std::string, bool> early_;  // turn -> it failed
  std::deque<std::string> order_;
};

}  // namespace

Error attachCmd(const Context& ctx, const Args& args, Env& env) {
  auto fs = newFlags("attach", env);
  std::string thread, resume, socket;
  bool asJson = false;
  fs->StringVar(&thread, "thread", "",
                "the thread to prompt in (default \"local\")");
  fs->StringVar(&resume, "resume", "",
                "bind the thread to this driver session first, e.g. a local "
                "Antigravity conversation id");
  fs->StringVar(&socket, "control-socket", "",
                "the runtime's control socket (default "
                "$XDG_RUNTIME_DIR/truvel/runtime.sock)");
  fs->BoolVar(&asJson, "json", false, "print the events as JSON lines");

  std::string seat;
  if (!args.empty() && !args[0].starts_with("-")) {
    seat = args[0];
    if (Error e = parse(*fs, Args(args.begin() + 1, args.end()))) return e;
    if (!fs->Args().empty()) return usageError(kAttachUsage);
  } else {
    if (Error e = parse(*fs, args)) return e;
    if (fs->Args().size() != 1) return usageError(kAttachUsage);
    seat = fs->Args()[0];
  }
  if (socket.empty()) socket = control::DefaultSocket();

  auto [sctx, stopSignals] = env.Signals(ctx);
  struct stopper {
    std::function<void()> f;
    ~stopper() {
      if (f) f();
    }
  } stopSig{stopSignals};

  auto dialled = control::Dial(sctx, socket);
  if (!dialled) return dialled.error();
  std::unique_ptr<control::Client> client = std::move(*dialled);
  Result<control::Event> attached = [&] {
    DoneHandle h = sctx.OnDone([&] { client->Abort(); });
    return client->Attach(seat, thread, resume);
  }();
  if (!attached) {
    // Interrupted while waiting for the reply: say so, not how the wait broke.
    if (sctx.Done()) return Errorf("attach %s: %w", seat, sctx.Err());
    return Errorf("attach %s: %w", seat, attached.error());
  }

  bool interactive = env.Interactive();
  int inFd = fdOf(env.Stdin), outFd = fdOf(env.Stdout);
  bool outTerm = outFd >= 0 && isatty(outFd);
  bool editor = !asJson && interactive && outTerm && inFd >= 0 && isatty(inFd);
  renderStyle style{.terminal = outTerm && !asJson,
                    .colour = outTerm && !asJson && !noColour()};

  if (!asJson) {
    const control::Event& a = *attached;
    std::string greet = Sprintf(
        "attached to seat %s (driver %s, thread %s, session %s; the seat is "
        "%s, its daemon session %s)\n",
        a.Seat, a.Driver, a.Thread, a.ResumeID.empty() ? "-" : a.ResumeID,
        a.State, a.Session == "open" ? "open" : "closed");
    if (interactive) {
      greet +=
          "Type a prompt and press Enter. Ctrl+D or Ctrl+C detaches; the seat "
          "and its agent run on.\n";
    }
    if (Error e = env.Stderr->Write(greet)) return e;
  }

  // Output nobody reads (a paused pager) must not hold the command once it
  // is told to end: writes go to a non-blocking descriptor of its own and
  // give up on cancellation.
  UniqueFd ownOut;
  if (outFd >= 0) {
    if (auto fd = outputFd(outFd)) ownOut = std::move(*fd);
  }
  const int writeFd = ownOut ? ownOut.get() : outFd;
  outWriter plainOut(writeFd, sctx);
  std::unique_ptr<terminal> term;
  if (editor) {
    auto t = terminal::open(inFd, writeFd, sctx);
    if (t) term = std::move(*t);
  }
  Writer& out = term         ? static_cast<Writer&>(*term)
                : outFd >= 0 ? static_cast<Writer&>(plainOut)
                             : *env.Stdout;
  renderer r(out, asJson, style);
  if (asJson) {
    if (Error e = r.render(*attached)) return e;
  }

  auto [lctx, stopLoops] = WithCancel(sctx);
  Chan<std::string> lines(1);
  Chan<control::Event> events(64);
  Error eventsErr;
  auto inputTask = StartThread([&, lctx = lctx] {
    lineInput in(env.Stdin);
    for (;;) {
      Result<std::string> line =
          term ? term->readLine(lctx, kMaxInputLine) : in.next(lctx);
      if (!line) break;
      if (lines.Send(lctx, std::move(*line))) break;
    }
    lines.Close();
  });
  if (!inputTask) return inputTask.error();
  auto eventTask = StartThread([&, lctx = lctx] {
    for (;;) {
      Result<control::Event> ev = client->Next();
      if (!ev) {
        eventsErr = ev.error();
        break;
      }
      if (events.Send(lctx, std::move(*ev))) break;
    }
    events.Close();
  });

  if (!eventTask) {
    stopLoops();
    return eventTask.error();
  }
  session s(*client, r, *env.Stderr, interactive);
  Error err = s.run(sctx, lines, events, eventsErr);
  stopLoops();
  client->Abort();
  inputTask->Join();
  eventTask->Join();
  (void)client->Close();
  term.reset();
  return err;
}

}  // namespace truvel::cli
