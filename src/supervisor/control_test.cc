// The supervisor behind a real control socket: clients attach to running
// seats, prompt them and bind their threads; a socket that cannot be
// served leaves the seats running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/io.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "supervisor/testing/harness.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;

// Gives each test a socket path in a "ctl" directory below the harness's own. The path is set in
// the constructor, so a test can still change or clear it before Start.
class ControlTest : public Harness {
 protected:
  ControlTest() { opts.ControlSocket = dir + "/ctl/runtime.sock"; }

  // A failed dial is recorded with EXPECT, which does not end the test, and gives null; callers
  // assert on the pointer before they use it.
  std::unique_ptr<control::Client> Dial() {
    auto c = control::Dial(Context(), opts.ControlSocket);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // The next event's type (with its state, for "state" events).
  static std::string NextType(control::Client& c,
                              control::Event* out = nullptr) {
    // A failed read becomes its message in parentheses. No event type starts with "(", so callers
    // can compare it like a type or stop on the first character, and a closed connection cannot
    // keep a waiting loop going.
    auto e = c.Next();
    if (!e) return "(" + e.error().message() + ")";
    if (out) *out = *e;
    return e->Type + (e->State.empty() ? "" : " " + e->State);
  }
};

TEST_F(ControlTest, AClientAttachesPromptsAndIsDetachedWhenTheSeatCloses) {
  Start({TestManifest("ops")});
  ASSERT_TRUE(WaitRecords("control socket"));
  EXPECT_EQ(LogAttr(Records("control socket")[0], "path"), opts.ControlSocket);
  auto st = Seat("ops");
  // attach reports the session as it stands at that moment, so the test waits for it to open;
  // otherwise the reply could say "closed".
  ASSERT_TRUE(testkit::Eventually([&] { return st->session() != nullptr; }));

  auto c = Dial();
  ASSERT_TRUE(c);
  auto at = c->Attach("ops", "th", "");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->Thread, "th");
  EXPECT_EQ(at->Session, "open");
  ASSERT_FALSE(c->Prompt("hello"));

  // The reply is on the client's queue before the turn can start, so it
  // comes ahead of the turn's events.
  control::Event queued, fin;
  std::vector<std::string> events;
  // Exactly five reads: the prompt's reply, then the two state changes and two turn events of one
  // turn. A missing event would leave this waiting in Next.
  for (int i = 0; i < 5; i++) {
    control::Event e;
    std::string type = NextType(*c, &e);
    if (type == "turn.queued") queued = e;
    if (type == "turn.finished") fin = e;
    events.push_back(type);
  }
  EXPECT_THAT(events, ElementsAre("turn.queued", "state busy", "turn.started",
                                  "turn.finished", "state idle"));
  EXPECT_EQ(queued.Re, "prompt");
  // The number is the seat's own count of local prompts: fetch_add gives the old value, 0, and
  // submit adds 1 for the first one.
  EXPECT_EQ(queued.Turn, "local-1");
  EXPECT_EQ(fin.Text, "hello");
  EXPECT_EQ(fin.Thread, "th");

  Stop();
  control::Event bye;
  // Closing the seat sends attached clients one last fatal error, and after it the connection
  // ends, which the next read sees as EOF.
  EXPECT_EQ(NextType(*c, &bye), "error");
  EXPECT_EQ(bye.Error, "the seat closed");
  EXPECT_TRUE(bye.Fatal);
  EXPECT_EQ(NextType(*c), "(" + ErrEOF.message() + ")");
  EXPECT_EQ(Records("control socket not served: `truvel-runtime attach` cannot "
                    "reach this runtime")
                .size(),
            0u);
}

// A driver whose turns put one permission question and answer with the
// option chosen, or "nobody" when nobody chose one.
class AskingDriver : public drivers::Driver {
 public:
  std::string Kind() const override { return "acp"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn t) override {
    // The turn stays inside Permit until somebody answers, so the text it finishes with shows
    // whether the client's choice reached the driver.
    auto [option, chosen] =
        t.Permit(ctx, {.Tool = "Run ls", .Options = {{.ID = "yes"}}});
    return drivers::Result{.Kind = "done", .Text = chosen ? option : "nobody"};
  }
};

TEST_F(ControlTest, APersonAnswersATurnsPermissionThroughTheSocket) {
  opts.NewDriver = [](const config::Manifest&,
                      std::shared_ptr<platform::Launcher>,
                      Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    return std::make_shared<AskingDriver>();
  };
  Start({TestManifest("ops")});
  auto st = Seat("ops");
  ASSERT_TRUE(testkit::Eventually([&] { return st->session() != nullptr; }));
  auto c = Dial();
  ASSERT_TRUE(c);
  // With no thread named, the seat puts the prompts on its "local" thread.
  ASSERT_TRUE(c->Attach("ops", "", ""));
  ASSERT_FALSE(c->Prompt("list it"));

  control::Event e;
  std::string type;
  while ((type = NextType(*c, &e)) != "permission") ASSERT_NE(type[0], '(');
  EXPECT_EQ(e.ID, "perm-1");
  EXPECT_EQ(e.Turn, "local-1");
  EXPECT_EQ(e.Tool, "Run ls");
  ASSERT_FALSE(c->Permit("perm-1", "yes"));
  bool noticed = false;
  // The permit's notice may turn up before the turn finishes, so it is noted on the way; if it has
  // not come by then, the loop further down reads on for it.
  while ((type = NextType(*c, &e)) != "turn.finished") {
    ASSERT_NE(type[0], '(');
    if (type == "notice" && e.Re == "permit") {
      EXPECT_EQ(e.Text, "permission perm-1: yes");
      noticed = true;
    }
  }
  // The loop ended on turn.finished, so e still holds that event; its text is the ID of the option
  // chosen, not "nobody".
  EXPECT_EQ(e.Text, "yes");
  // The reply to the permit goes out on the reader's task, the turn's
  // events on the pump's: either may come first.
  while (!noticed) {
    ASSERT_NE((type = NextType(*c, &e))[0], '(');
    if (type == "notice" && e.Re == "permit") {
      EXPECT_EQ(e.Text, "permission perm-1: yes");
      noticed = true;
    }
  }
}

// Requests written all at once are answered in their order, the prompt's
// reply ahead of its turn; a client that detaches (or half-closes) at once
// still gets the reply it is owed.
TEST_F(ControlTest,
       PipelinedRequestsAreAnsweredInOrderEvenWhenTheClientLeaves) {
  Start({TestManifest("ops")});
  auto st = Seat("ops");
  ASSERT_TRUE(testkit::Eventually([&] { return st->session() != nullptr; }));
  const std::string attach = R"({"op":"attach","seat":"ops"})"
                             "\n";
  const std::string prompt = R"({"op":"prompt","text":"hi"})"
                             "\n";
  // Each want list counts replies only, and the test stops reading once it has that many. A ping
  // is expected to be answered with an error, as is a prompt of blanks, which submit refuses
  // before it takes a number.
  struct Case {
    std::string name, send;
    bool halfClose;
    std::vector<std::string> want;  // the types, turn events aside
  } cases[] = {
      {"prompt and ping",
       attach + prompt +
           R"({"op":"ping"})"
           "\n",
       false,
       {"attached", "turn.queued", "error"}},
      {"prompt, blank prompt, ping",
       attach + prompt +
           R"({"op":"prompt","text":" "})"
           "\n" +
           R"({"op":"ping"})"
           "\n",
       false,
       {"attached", "turn.queued", "error", "error"}},
      {"prompt and detach",
       attach + prompt +
           R"({"op":"detach"})"
           "\n",
       false,
       {"attached", "turn.queued"}},
      {"prompt and half-close",
       attach + prompt,
       true,
       {"attached", "turn.queued"}},
  };
  for (const auto& c : cases) {
    // Whether the reader or the turn gets ahead varies from run to run, so each case is repeated
    // on a new connection. The seat stays the same throughout, so turn numbers keep rising across
    // rounds.
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      auto fd = DialUnix(Context(), opts.ControlSocket, 2s);
      ASSERT_TRUE(fd);
      ASSERT_FALSE(WriteAll(Context(), fd->get(), c.send));
      // Ends only the sending side: the server sees the end of the requests while the replies can
      // still be read here.
      if (c.halfClose) ::shutdown(fd->get(), SHUT_WR);
      LineReader lines(fd->get(), control::kMaxLine);
      std::vector<std::string> got;
      std::set<std::string> started;  // this seat's turns, any client's
      while (got.size() < c.want.size()) {
        auto line = lines.ReadLine(Context(), SteadyClock::now() + 20s);
        // A timeout or an early end leaves got short, so the comparison below fails and shows
        // which replies did come.
        if (!line) break;
        auto e = control::DecodeEvent(*line);
        ASSERT_TRUE(e) << *line;
        if (e->Type == "turn.started") started.insert(e->Turn);
        // Re tells a reply from a broadcast: turn.queued with Re "prompt" is kept, while
        // turn.started with an empty Re is dropped, having been noted in started just above.
        if (e->Type == "state" ||
            (e->Type.starts_with("turn.") && e->Re.empty())) {
          continue;
        }
        // Nothing of the turn comes before its reply.
        if (e->Type == "turn.queued") {
          EXPECT_EQ(started.count(e->Turn), 0u);
        }
        got.push_back(e->Type);
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ControlTest, RequestsNameARunningSeat) {
  Start({TestManifest("ops"), TestManifest("a")});
  ASSERT_TRUE(WaitRecords("control socket"));
  Seat("ops");
  Seat("a");

  auto c = Dial();
  ASSERT_TRUE(c);
  auto at = c->Attach("nope", "", "");
  ASSERT_FALSE(at);
  // The running seats are listed in name order, not in the order they were started: ops and a give
  // "a, ops".
  EXPECT_EQ(at.error().message(),
            "no seat \"nope\" runs in this runtime (it runs: a, ops)");

  auto b = Dial();
  ASSERT_TRUE(b);
  auto bound = b->Bind("ops", {.Thread = "th", .Resume = "r-1"});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->Type, "bound");
  EXPECT_EQ(bound->ResumeID, "r-1");
  // Looks in the seat's own record too, so the binding is known to be stored there and not just
  // told to the client.
  EXPECT_EQ(Seat("ops")->j_->ResumeID("th"), "r-1");
}

TEST_F(ControlTest, ASocketThatCannotBeServedIsLoggedAndTheSeatsRunOn) {
  std::filesystem::create_directories(dir + "/ctl");
  // create_directories leaves the mode to the umask, so it is set outright; the error expected
  // below is about the file, not its directory.
  chmod((dir + "/ctl").c_str(), 0700);
  std::ofstream(opts.ControlSocket) << "not a socket";
  Start({TestManifest("ops")});
  // The session opens although the socket failed, which shows that a seat does not depend on it.
  ASSERT_TRUE(WaitRecords("seat session open"));
  auto recs = Records(
      "control socket not served: `truvel-runtime attach` cannot reach this "
      "runtime");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(LogAttr(recs[0], "path"), opts.ControlSocket);
  EXPECT_EQ(LogAttr(recs[0], "err"),
            opts.ControlSocket + ": not a Unix socket; refusing to replace it");
  // Records has to match the whole message here: the "control socket not served" line was found
  // above, yet this count is zero.
  EXPECT_EQ(Records("control socket").size(), 0u);
  Stop();
  // Neither the failed start nor the stop may remove or replace a file that is not a socket.
  EXPECT_TRUE(std::filesystem::is_regular_file(opts.ControlSocket));
}

TEST_F(ControlTest, NoSocketIsServedWithoutAPath) {
  // serveControl returns on an empty path before it listens or logs, so neither the log line nor
  // the directory may appear.
  opts.ControlSocket.clear();
  Start({TestManifest("ops")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  Stop();
  EXPECT_EQ(Records("control socket").size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ctl"));
}

}  // namespace
}  // namespace truvel::supervisor::testing
