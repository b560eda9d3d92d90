// The attach command in process: against the control server with a
// scripted seat, and against a runtime scripted line by line where the
// order of its lines is the point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/writer.h"
#include "cli/main.h"
#include "cli/testutil.h"
#include "control/protocol.h"
#include "control/socket.h"
#include "kit/fake_control.h"
#include "kit/wait.h"

namespace truvel::cli {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testutil::TempDir;

// Standard input that the test writes to and closes.
class Pipe {
 public:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r_ = UniqueFd(p[0]);
    w_ = UniqueFd(p[1]);
  }
  // The reader borrows the descriptor, which this Pipe still owns. The Pipe must therefore outlive
  // the Attach that reads from it; the tests declare it first, so it is destroyed last.
  std::shared_ptr<Reader> reader() {
    return std::make_shared<FdReader>(r_.get());
  }
  void write(const std::string& s) {
    EXPECT_FALSE(WriteAll(Context(), w_.get(), s));
  }
  // Closes the write end alone: the reader still gets the bytes already written and then the end
  // of input.
  void close() { w_.reset(); }

 private:
  UniqueFd r_, w_;
};

// Runs attach in a thread with standard input from `in` and a signal hook
// the test fires (Interrupt).
class Attach {
 public:
  // Starts the command on its own thread at once. The thread takes copies of the arguments and the
  // environment, because the constructor's own are gone while Main still runs.
  Attach(std::vector<std::string> args, std::shared_ptr<Reader> in) {
    auto [ctx, cancel] = WithCancel(Context());
    interrupt_ = cancel;
    Env env;
    env.Stdout = out_;
    env.Stderr = err_;
    env.Stdin = std::move(in);
    // Replaces real signal handling with a context that Interrupt cancels, so no signal reaches
    // the test process. The second value, the function that would undo the handling, has nothing
    // to do.
    env.Signals = [ctx = ctx](const Context&) {
      return std::pair<Context, std::function<void()>>(ctx, [] {});
    };
    args.insert(args.begin(), "attach");
    th_ = std::thread([this, args, env] {
      // Stored before the signal fires, so Wait reads a finished status.
      code_ = Main(Context(), args, env);
      done_.Fire();
    });
  }
  // Interrupts before joining, so a test that a failed ASSERT leaves early does not wait for a
  // command whose input never ends.
  ~Attach() {
    interrupt_();
    th_.join();
  }
  void Interrupt() { interrupt_(); }
  // The exit status once it ended, or -1 after a generous wait.
  int Wait() {
    // Wait on the signal returns an error, which is true, when the 30 seconds run out first.
    if (done_.Wait(WithTimeout(Context(), 30s).first)) return -1;
    return code_;
  }
  bool Ended() const { return done_.Fired(); }
  std::string out() const { return out_->str(); }
  std::string err() const { return err_->str(); }

 private:
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  CancelFunc interrupt_;
  Signal done_;
  int code_ = -1;
  std::thread th_;
};

TEST(AttachCmd, InterruptDetachesAndSucceedsWhileTurnsRun) {
  TempDir dir;
  std::string sock = dir.path() + "/rt/runtime.sock";
  testkit::FakeBackend backend("s");
  testkit::TestControlServer server(sock, &backend);
  ASSERT_TRUE(server.ok());
  Pipe in;
  Attach a({"s", "--control-socket", sock}, in.reader());
  in.write("hello\n");
  // The interrupt must come after the prompt has reached the seat; sent earlier, it could detach
  // with no turn running and the test would prove nothing. The size is checked before the first
  // subscriber is touched.
  ASSERT_TRUE(Eventually([&] {
    auto subs = backend.subs();
    return subs.size() == 1 && subs[0]->prompts().size() == 1;
  }));
  a.Interrupt();
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(a.out(), "   . detached\n");
  // The turn was never finished: the seat runs it on.
  EXPECT_TRUE(Eventually([&] { return backend.subs()[0]->closed(); }));
}

// A runtime that answers the attach request and then plays `script` on
// the connection.
class ScriptedRuntime {
 public:
  using Script = std::function<void(int fd, LineReader& lines)>;

  // The socket listens before the constructor returns, so an Attach made right afterwards can
  // connect even if the thread has not yet reached Accept.
  ScriptedRuntime(const std::string& path, Script script) {
    auto ln = control::Listen(path);
    EXPECT_TRUE(ln.has_value());
    // Without a listener no thread starts, which is one reason why Join asks whether there is one.
    if (!ln) return;
    ln_ = std::move(*ln);
    th_ = std::thread([this, script] {
      // Bounded, so a client that never connects cannot keep Join waiting for ever.
      auto fd = ln_->Accept(WithTimeout(Context(), 30s).first);
      // The thread's function owns the accepted connection, so it closes when the script returns;
      // a script that ends early thereby shows the client a runtime that hung up.
      if (!fd) return;
      LineReader lines(fd->get(), 1 << 20);
      // Takes the attach request off the stream without checking it, so the script's first read
      // gets what follows.
      if (!lines.ReadLine(ctx())) return;
      send(fd->get(), {.Type = "attached",
                       .Seat = "s",
                       .Thread = "local",
                       .Driver = "exec",
                       .State = "idle",
                       .Session = "open"});
      script(fd->get(), lines);
    });
  }
  ~ScriptedRuntime() { Join(); }
  // Waits for the script to have played to its end.
  void Join() {
    // Tests join explicitly before they read what the script stored, and the destructor then joins
    // again; the check makes the second call do nothing.
    if (th_.joinable()) th_.join();
  }

  // Each call starts a new 30 seconds, so the limit holds for one read or write and not for the
  // whole script.
  static Context ctx() { return WithTimeout(Context(), 30s).first; }
  static void send(int fd, const control::Event& e) {
    EXPECT_FALSE(WriteAll(ctx(), fd, control::EncodeLine(e)));
  }
  // The op of the next request; empty at the end of the stream.
  static std::string next(LineReader& lines) {
    // A read that fails or times out also gives the empty string, and a line that is no valid
    // request gives "?", so neither can pass for an expected op.
    auto l = lines.ReadLine(ctx());
    if (!l) return "";
    auto r = control::DecodeRequest(*l);
    return r ? r->Op : "?";
  }

 private:
  std::unique_ptr<control::Listener> ln_;
  std::thread th_;
};

using control::Event;

// The reply with Re set to "prompt" tells the client that local-1 is its own turn, yet the turn
// has failed by then. The client must remember the earlier end: otherwise it would wait for a
// second one or exit with 0 in place of 1.
TEST(AttachCmd, ATurnThatEndsBeforeItsQueuedReplyStillCounts) {
  TempDir dir;
  std::string sock = dir.path() + "/rt/runtime.sock";
  std::string after;
  ScriptedRuntime rt(sock, [&](int fd, LineReader& lines) {
    EXPECT_EQ(ScriptedRuntime::next(lines), "prompt");
    ScriptedRuntime::send(fd, {.Type = "turn.finished",
                               .Turn = "local-1",
                               .Source = "local",
                               .Error = "exit status 1"});
    ScriptedRuntime::send(
        fd, {.Type = "turn.queued", .Turn = "local-1", .Re = "prompt"});
    after = ScriptedRuntime::next(lines);
  });
  Attach a({"s", "--control-socket", sock},
           std::make_shared<StringReader>("go\n"));
  EXPECT_EQ(a.Wait(), 1);
  rt.Join();
  EXPECT_EQ(after, "detach");
  // Skips the first line of the error output, which this test leaves unchecked. Should there be no
  // line feed, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(a.err().substr(a.err().find('\n') + 1),
            "truvel-runtime: 1 of this client's turns failed\n");
  EXPECT_EQ(a.out(), "<< local-1 failed: exit status 1\n   . detached\n");
}

TEST(AttachCmd, APromptTooLongForARequestIsRefusedAndTheNextGoes) {
  // 200,000 '<' are 1,200,000 bytes in a request: over the runtime's line.
  const std::string escapes(200'000, '<');
  // Plain letters take one byte each, so with the 25 bytes around the text this request has
  // 1,000,025 bytes and stays below the limit of 1,048,576.
  const std::string fits(1'000'000, 'a');
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    TempDir dir;
    std::string sock = dir.path() + "/rt/runtime.sock";
    std::vector<std::string> texts;
    ScriptedRuntime rt(sock, [&](int fd, LineReader& lines) {
      for (;;) {
        auto l = lines.ReadLine(ScriptedRuntime::ctx());
        if (!l) return;
        auto r = control::DecodeRequest(*l);
        ASSERT_TRUE(r);
        // The detach request ends the script, as any op other than a prompt would.
        if (r->Op != "prompt") return;
        texts.push_back(r->Text);
        // Numbered by the prompts that arrived: the refused one never reaches the runtime, so
        // "fits" becomes local-1 and "last" local-2.
        std::string turn = "local-" + std::to_string(texts.size());
        ScriptedRuntime::send(
            fd, {.Type = "turn.queued", .Turn = turn, .Re = "prompt"});
        ScriptedRuntime::send(fd, {.Type = "turn.finished",
                                   .Turn = turn,
                                   .Source = "local",
                                   .Kind = "done"});
      }
    });
    std::vector<std::string> args{"s", "--control-socket", sock};
    if (json) args.push_back("--json");
    Attach a(args, std::make_shared<StringReader>(escapes + "\n" + fits +
                                                  "\nlast\n"));
    // Both turns that were sent end well; the status is 1 because the refused prompt counts as a
    // failed turn.
    EXPECT_EQ(a.Wait(), 1);
    rt.Join();
    // Ends the test on a wrong count, since the next lines index both entries.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], fits);
    EXPECT_EQ(texts[1], "last");
    const std::string why =
        "this prompt was not sent: as a request it takes 1200025 bytes, and "
        "the runtime reads at most 1048576 (JSON writes each <, > and & as "
        "six)";
    // In JSON mode the refusal goes to standard error, which keeps standard output readable by a
    // program; in text mode it is an alert among the events.
    if (json) {
      EXPECT_NE(a.err().find("truvel-runtime attach: " + why + "\n"),
                std::string::npos)
          << a.err();
      EXPECT_EQ(a.out().find("not sent"), std::string::npos);
    } else {
      EXPECT_TRUE(a.out().starts_with("!! " + why + "\n")) << a.out();
    }
    EXPECT_NE(a.err().find("1 of this client's turns failed"),
              std::string::npos);
  }
}

TEST(AttachCmd, TheEndOfPipedInputWaitsForItsOwnTurns) {
  // The line "p" runs; the input ends while its permission question waits,
  // which nobody answers: the command detaches once the turn has ended.
  TempDir dir;
  std::string sock = dir.path() + "/rt/runtime.sock";
  // Holds the turn open until the test has seen that the end of input alone does not end the
  // command.
  Signal finish;
  std::string after;
  ScriptedRuntime rt(sock, [&](int fd, LineReader& lines) {
    EXPECT_EQ(ScriptedRuntime::next(lines), "prompt");
    ScriptedRuntime::send(
        fd, {.Type = "turn.queued", .Turn = "local-1", .Re = "prompt"});
    ScriptedRuntime::send(fd, {.Type = "permission",
                               .Turn = "local-1",
                               .Tool = "rm",
                               .ID = "perm-1",
                               .Options = {{"a", "", "allow_once"}}});
    EXPECT_FALSE(finish.Wait(ScriptedRuntime::ctx()));
    ScriptedRuntime::send(fd, {.Type = "turn.finished",
                               .Turn = "local-1",
                               .Source = "local",
                               .Kind = "end_turn"});
    after = ScriptedRuntime::next(lines);
  });
  Pipe in;
  Attach a({"s", "--control-socket", sock}, in.reader());
  in.write("p\n");
  // "answer:" is in the question's last line, so once it shows, the question is out and the input
  // can be closed while the turn waits.
  ASSERT_TRUE(
      Eventually([&] { return a.out().find("answer:") != std::string::npos; }));
  in.close();
  // Still attached: nothing may end it but the turn's end.
  EXPECT_FALSE(a.Ended());
  finish.Fire();
  EXPECT_EQ(a.Wait(), 0) << a.err();
  rt.Join();
  EXPECT_EQ(after, "detach");
  EXPECT_TRUE(a.out().ends_with("<< local-1 end_turn\n   . detached\n"))
      << a.out();
}

// Either ending gives status 1 although no turn failed. In the fatal case the connection closes as
// well once the script returns, but the reported reason must remain the event's own.
TEST(AttachCmd, TheRuntimeEndingTheAttachment) {
  struct Case {
    const char* name;
    bool fatal;
    std::string out, err;
  } cases[] = {
      {"a fatal event", true, "!! the seat closed\n",
       "truvel-runtime: the seat closed\n"},
      {"the connection closing", false, "",
       "truvel-runtime: the runtime closed the attachment\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each case gives each runtime an unused socket path.
    TempDir dir;
    std::string sock = dir.path() + "/rt/runtime.sock";
    ScriptedRuntime rt(sock, [&](int fd, LineReader&) {
      if (c.fatal) {
        ScriptedRuntime::send(
            fd, {.Type = "error", .Error = "the seat closed", .Fatal = true});
      }
    });
    Pipe in;  // never ends: only the runtime ends this attachment
    // The option stands before the seat's name here and after it in the other tests, so both
    // orders are exercised.
    Attach a({"--control-socket", sock, "s"}, in.reader());
    EXPECT_EQ(a.Wait(), 1) << c.name;
    EXPECT_EQ(a.out(), c.out) << c.name;
    EXPECT_EQ(a.err().substr(a.err().find('\n') + 1), c.err) << c.name;
  }
}

}  // namespace
}  // namespace truvel::cli
