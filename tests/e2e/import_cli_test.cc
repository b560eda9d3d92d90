// `truvel-runtime import` as a user runs it, against the real `truvel
// daemon`: the turns land in the archive, the seat's thread is bound in the
// journal (no runtime) or through a runtime's control socket, and a second
// import adds nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemonclient/client.h"
#include "journal/journal.h"
#include "kit/fake_control.h"
#include "kit/stack_fixture.h"

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using truvel::Context;
using truvel::testkit::Ran;

// Each test starts with one acp seat, "s", and a running daemon, but no runtime. A test writes a
// transcript with Conversation, runs the command line with Import, then reads the archive back
// over the daemon's socket. With no runtime about, the binding goes into the seat's journal; a
// test that wants the other path puts a control server on the default socket itself.
class ImportE2E : public truvel::testkit::StackTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir + "/bin");
    // The agent is a script that does nothing, so whatever import reports comes from the
    // transcript file and not from an agent's answer.
    std::string agy = WriteScript("bin/agy", "#!/bin/sh\n");
    WriteSeat("s",
              "version: 1\nseat: s\nscope: demo\ndriver:\n"
              "  kind: acp\n  command: " +
                  agy + "\nworkspace: " + dir + "/ws\n");
    StartDaemon();
  }

  // Writes the conversation's transcript in the agent's own folder.
  void Conversation(const std::string& id, const std::string& text) {
    // Must stay below the folder that Import passes as HOME, or the command would not find the
    // conversation. The conversation's id is the name of its folder.
    std::string logs = dir + "/home/.gemini/antigravity-cli/brain/" + id +
                       "/.system_generated/logs";
    std::filesystem::create_directories(logs);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before import reads it.
    std::ofstream(logs + "/transcript.jsonl") << text;
  }

  Ran Import(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"import", "--config-dir", dir + "/seats",
                                  "--socket", sock};
    // The test's arguments come last, so they can be further flags as well as the seat and the
    // conversation id.
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli("truvel-runtime", args, {"HOME=" + dir + "/home"});
  }
};

// Three steps, but only two turns: the RUN_COMMAND step is left out. The user's text is what
// stands inside USER_REQUEST, trimmed, without the metadata after it. Inside the raw strings \n is
// a JSON escape; the plain "\n" between them ends a line of the file.
const char kTranscript[] =
    R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<USER_REQUEST>\n  plan the trip\n</USER_REQUEST>\n<ADDITIONAL_METADATA>cwd</ADDITIONAL_METADATA>","created_at":"2025-02-01T09:00:00Z"})"
    "\n"
    R"({"step_index":1,"type":"RUN_COMMAND","content":"ls"})"
    "\n"
    R"({"step_index":2,"source":"MODEL","type":"PLANNER_RESPONSE","content":"Day one: the coast.","created_at":"2025-02-01T09:00:07.5Z"})"
    "\n";

TEST_F(ImportE2E, ImportBindsInTheJournalAndAddsNothingTwice) {
  Conversation("trip-2025", kTranscript);
  Ran first = Import({"s", "trip-2025"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "imported 2 turns of conversation trip-2025 (2 new, 0 already "
            "there) to truvel-sessions session trip-2025\n"
            "seat s: thread trip-2025 resumes it (bound in the journal); "
            "continue with: truvel-runtime attach s --thread trip-2025\n");
  EXPECT_EQ(first.err, "");

  dc::SessionsGetRequest get;
  get.SessionID = "trip-2025";
  // With All set the test takes one reply as the whole session; the test of big turns below
  // follows the Next cursor instead.
  get.All = true;
  auto h = dc::New(sock).SessionsGet(Context(), get);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Session.Seat, "s");
  ASSERT_EQ(h->Turns.size(), 2u);
  EXPECT_EQ(h->Turns[0].Seq, 0);
  EXPECT_EQ(h->Turns[0].Role, "user");
  EXPECT_EQ(h->Turns[0].Body, "plan the trip");
  // 1738400400 is 2025-02-01T09:00:00Z, the created_at of step 0, so the turn keeps the time of
  // the conversation and not that of the import.
  EXPECT_EQ(h->Turns[0].At, truvel::FromUnix(1738400400));
  EXPECT_EQ(h->Turns[1].Seq, 1);
  EXPECT_EQ(h->Turns[1].Role, "assistant");
  EXPECT_EQ(h->Turns[1].Body, "Day one: the coast.");
  // The step is the transcript's step_index, 2, while the turn's Seq is 1: the skipped command
  // takes a step number but no place in the archive.
  EXPECT_EQ(truvel::DumpCompact(h->Turns[1].Meta),
            R"({"format":"antigravity","source":"import","step":2})");

  {
    // The inner block closes this journal before the next import. A journal has one holder at a
    // time, and import refuses to bind in one that another process holds.
    auto j = truvel::journal::Journal::Open(dir + "/state/truvel/runtime", "s");
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ((*j)->ResumeID("trip-2025"), "trip-2025");
    auto a = (*j)->ArchiveOf("trip-2025");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ID, "trip-2025");
    // Turns 0 and 1 are in, so the next free place in the archive is 2.
    EXPECT_EQ(a->Next, 2);
  }

  // The same file again: both turns count as duplicates, none is inserted, and the binding is
  // reported as before.
  Ran again = Import({"--json", "s", "trip-2025"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::string file = dir +
                     "/home/.gemini/antigravity-cli/brain/trip-2025/"
                     ".system_generated/logs/transcript.jsonl";
  EXPECT_EQ(
      again.out,
      R"({"seat":"s","conversation":"trip-2025","file":")" + file +
          R"(","turns":2,"session":"trip-2025","inserted":0,"duplicates":2,"thread":"trip-2025","bound":"journal"})"
          "\n");
  auto h2 = dc::New(sock).SessionsGet(Context(), get);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Turns.size(), 2u);
}

TEST_F(ImportE2E, ImportBindsThroughARunningRuntime) {
  // The fake backend runs no seat; it records the bindings it is asked for, and the server puts it
  // behind a real control socket.
  truvel::testkit::FakeBackend backend("s");
  std::string control = dir + "/xrun/truvel/runtime.sock";  // the default
  truvel::testkit::TestControlServer srv(control, &backend);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Conversation("trip-2026", kTranscript);
  // Neither a conversation id nor a control socket is named: import has to pick trip-2026, the one
  // conversation there is, and find the socket at its default path.
  Ran r = Import({"--latest", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(bound in the runtime)"), std::string::npos) << r.out;
  auto b = backend.bindings();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Binding.Thread, "trip-2026");
  EXPECT_EQ(b[0].Binding.Resume, "trip-2026");
  EXPECT_EQ(b[0].Binding.Archive, "trip-2026");
  // The same number that the journal test reads as Next: the place after the two imported turns.
  EXPECT_EQ(b[0].Binding.ArchiveSeq, 2);
  // The runtime owns the journal, so import must leave the file to it. A journal file here would
  // mean that import had written one itself.
  EXPECT_FALSE(truvel::Lstat(dir + "/state/truvel/runtime/s.jsonl"));
}

// A transcript whose every step is a turn with this text: user and answer
// by turns.
std::string bigTranscript(const std::vector<std::string>& texts) {
  std::string s;
  for (size_t i = 0; i < texts.size(); i++) {
    // Each inner pair starts with a string, so the JSON library builds an object from the list and
    // not an array of arrays.
    truvel::Json step = {
        {"step_index", i},
        {"type", i % 2 == 0 ? "USER_INPUT" : "PLANNER_RESPONSE"},
        {"content", texts[i]},
        {"created_at", "2025-01-01T00:00:00Z"}};
    // dump() without an indent writes no line breaks and escapes those in the text, so each step
    // stays on one line, as the format needs.
    s += step.dump() + "\n";
  }
  return s;
}

TEST_F(ImportE2E, TurnsAsBigAsTheArchiveTakesImportInFull) {
  // 64 MiB in all: far more than one request of the daemon may carry. The
  // sanitizer builds take a tenth (still many requests): the whole would
  // cost them minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kTurns = 25;
#else
  constexpr int kTurns = 250;
#endif
  std::vector<std::string> texts;
  for (int i = 0; i < kTurns; i++) {
    std::string t(262144, char('a' + i % 26));
    // The number has six digits and takes the place of eight characters, so each text ends up
    // 262142 bytes long. It also keeps the texts apart: turns 0 and 26 are both filled with 'a',
    // but start with 100000 and 100026.
    t.replace(0, 8, std::to_string(100000 + i).substr(0, 8));
    texts.push_back(std::move(t));
  }
  Conversation("big-2025", bigTranscript(texts));
  Ran r = Import({"s", "big-2025"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find(truvel::Sprintf("imported %d turns of conversation big-2025 "
                                 "(%d new, 0 already there)",
                                 int64_t(kTurns), int64_t(kTurns))),
      std::string::npos)
      << r.out;

  // Every turn is there whole, in order.
  dc::SessionsGetRequest get;
  get.SessionID = "big-2025";
  // Counts on across the pages: it is both the Seq expected next and the index of the text to
  // compare with.
  int64_t want = 0;
  for (std::optional<int64_t> after;;) {
    get.After = after;
    auto h = dc::New(sock).SessionsGet(Context(), get);
    ASSERT_TRUE(h) << h.error().message();
    for (const auto& t : h->Turns) {
      // An ASSERT, since after a gap or a repeat each later comparison would be against the wrong
      // text.
      ASSERT_EQ(t.Seq, want);
      EXPECT_EQ(t.Body, texts[size_t(want)]) << want;
      want++;
    }
    // Without this the loop would never end: an empty Next would become an empty After, which asks
    // for the first page again.
    if (!h->Next) break;
    after = h->Next;
  }
  // Catches a listing that ends early, which the checks inside the loop cannot see.
  EXPECT_EQ(want, kTurns);
}

TEST_F(ImportE2E, ATurnTooBigForTheDaemonIsNamed) {
  // The smallest request limit the daemon can be set to still takes a whole
  // turn of plain text; one whose JSON escapes grow it sixfold does not.
  daemon->Signal(SIGTERM);
  // The first daemon has to be gone before another one serves the same socket path.
  ASSERT_EQ(daemon->Wait(), 0);
  StartDaemon({"--max-payload", "1K"});
  // Turn 2 is shorter than turns 0 and 1, but each '<' becomes a six-byte escape in JSON: 100000
  // of them make 600000 bytes, hence the "takes 600" expected below. Turn 3 is tiny and would fit;
  // it stays out because the upload goes in order and ends at the first turn refused.
  std::vector<std::string> texts = {
      std::string(262144, 'a'), std::string(262144, 'b'),
      std::string(100000, '<'), std::string(10, 'c')};
  Conversation("big-2026", bigTranscript(texts));
  Ran r = Import({"s", "big-2026"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("truvel-runtime: uploading 4 turns: turn 2 takes 600"))
      << r.err;
  EXPECT_NE(r.err.find(" bytes as JSON, more than this daemon takes in one "
                       "request (turns 0 to 1 are in): daemon sessions_put: "),
            std::string::npos)
      << r.err;
  // The message must not suggest another import, which would meet the same turn and the same
  // limit.
  EXPECT_EQ(r.err.find("importing again"), std::string::npos) << r.err;

  dc::SessionsGetRequest get;
  get.SessionID = "big-2026";
  get.All = true;
  auto h = dc::New(sock).SessionsGet(Context(), get);
  ASSERT_TRUE(h) << h.error().message();
  // What went in before the failure stays in the archive: turns 0 and 1 are kept, and nothing of
  // turns 2 and 3 is there.
  ASSERT_EQ(h->Turns.size(), 2u);
  EXPECT_EQ(h->Turns[1].Body, texts[1]);
}

}  // namespace
