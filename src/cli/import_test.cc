// The import command in process, against a scripted daemon and a scripted
// runtime.
#include "cli/import.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/writer.h"
#include "cli/testutil.h"
#include "daemonclient/errors.h"
#include "journal/journal.h"
#include "kit/fake_control.h"
#include "kit/fake_daemon.h"

namespace truvel::cli {
namespace {

using testutil::TempDir;

// Holds one environment variable at a given value for the object's lifetime, then puts the earlier
// state back. The name is kept as a pointer, not copied, so it has to outlive the object; the
// fixture passes string literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be read before set() overwrites it, or the destructor would restore the
    // test's own value.
    old_ = LookupEnv(name);
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  // An empty optional removes the variable instead of setting it to "", so a variable that was
  // unset before the test is unset again after it.
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Manifest text of an acp seat. The command is a parameter because the importer is chosen by the
// driver kind together with the command's base name.
std::string agySeat(const std::string& seat, const std::string& command,
                    const std::string& workspace) {
  return "version: 1\nseat: " + seat +
         "\nscope: demo\ndriver:\n  kind: acp\n  command: " + command +
         "\nworkspace: " + workspace + "\n";
}

// A transcript of `n` exchanges: a user step and an answer each.
std::string transcript(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    // Exchange i takes steps 2i and 2i+1, so transcript(2) has steps 0 to 3 and transcript(125)
    // gives 250 turns. The user's step alone carries a created_at; the upload test relies on the
    // answer having none.
    s += R"({"step_index":)" + std::to_string(2 * i) +
         R"(,"type":"USER_INPUT","content":"q)" + std::to_string(i) +
         R"(","created_at":"2025-01-01T00:00:00Z"})"
         "\n";
    s += R"({"step_index":)" + std::to_string(2 * i + 1) +
         R"(,"type":"PLANNER_RESPONSE","content":"a)" + std::to_string(i) +
         R"("})"
         "\n";
  }
  return s;
}

// A home with the agent's brain, a seats folder with an agy seat "s" and
// an exec seat "plain", and a state folder; the environment points there.
class ImportTest : public ::testing::Test {
 protected:
  // The initializers call t_.path(), which works because t_ is declared ahead of the three
  // ScopedEnv members. In reverse, the environment is restored before the temporary folder goes
  // away.
  ImportTest()
      : home_("HOME", t_.path() + "/home"),
        state_("XDG_STATE_HOME", t_.path() + "/state"),
        run_("XDG_RUNTIME_DIR", t_.path() + "/xrun") {
    EXPECT_FALSE(MkdirAll(t_.path() + "/seats", 0700));
    EXPECT_FALSE(MkdirAll(t_.path() + "/ws", 0700));
    // An executable stub whose base name is agy, which is what makes seat "s" importable without a
    // --format flag.
    std::string agy = t_.Write("agy", "#!/bin/sh\n", 0755);
    t_.Write("seats/s.yaml", agySeat("s", agy, t_.path() + "/ws"));
    t_.Write("seats/plain.yaml",
             testutil::Manifest("plain", t_.path() + "/ws"));
    // Lies under the HOME set above, so a command run in this process looks for conversations here
    // and not in the real user's home.
    brain_ = t_.path() + "/home/.gemini/antigravity-cli/brain";
  }

  // Writes conversation `id`'s transcript.jsonl; returns its path.
  std::string Conversation(const std::string& id, const std::string& text) {
    // The id is used as a folder name. Just transcript.jsonl is written and no
    // transcript_full.jsonl, which the cut-text warning in DryRun and the "neither ... nor"
    // message depend on.
    std::string logs = brain_ + "/" + id + "/.system_generated/logs";
    EXPECT_FALSE(MkdirAll(logs, 0700));
    EXPECT_FALSE(WriteFileAtomic(logs + "/transcript.jsonl", text, 0600));
    return logs + "/transcript.jsonl";
  }

  // Puts the folder flag ahead of the test's own arguments: after a "--" in `extra` it would be
  // read as a plain argument.
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a{"import", "--config-dir", t_.path() + "/seats"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  TempDir t_;
  ScopedEnv home_, state_, run_;
  std::string brain_;
};

TEST_F(ImportTest, UsageErrors) {
  const std::string takes =
      "import takes a seat and a conversation: truvel-runtime import <seat> "
      "(<conversation-id> | --latest) [--file PATH]";
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // Each mistake can be told from the arguments alone, so no --config-dir is passed and no
  // conversation is written.
  Case cases[] = {
      {{"import"}, takes},
      {{"import", "s"}, takes},
      {{"import", "s", "conv-1234", "extra"}, takes},
      {{"import", "s", "conv-1234", "--latest"},
       "a conversation id or --latest, not both"},
      {{"import", "--latest", "s", "--file", "/x/t.jsonl"},
       "--latest reads the agent's own directory: not with --file"},
      {{"import", "s", "--file", "/tmp/t.jsonl"},
       "--file outside the agent's directory: name the conversation id too"},
      {{"import", "s", "conv-1234", "--format", "json"},
       "--format \"json\": antigravity"},
      // After "--" only arguments; a "--" that is a flag's value ends
      // nothing.
      {{"import", "s", "conv-1234", "--", "--dry-run", "--json"}, takes},
      {{"import", "s", "conv-1234", "--format", "--", "--dry-run"},
       "--format \"--\": antigravity"},
  };
  for (const auto& c : cases) {
    auto o = testutil::Run(c.args);
    EXPECT_EQ(o.code, 2) << c.msg;
    // Compares the first line only, since the usage text follows it on standard error.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "truvel-runtime: " + c.msg);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ImportTest, Importer) {
  struct Case {
    std::string kind, command, want;
  };
  // Both parts must match. agy-wrapper fails although it begins with agy, because the whole base
  // name counts, and /x/agy under the claude kind fails on the kind.
  Case cases[] = {
      {"acp", "/opt/bin/agy", "antigravity"},
      {"acp", "antigravity", "antigravity"},
      {"acp", "/x/antigravity-cli", "antigravity"},
      {"acp", "/x/agy-wrapper", ""},
      {"claude", "/x/agy", ""},
      {"exec", "/bin/sh", ""},
  };
  for (const auto& c : cases) {
    // A manifest filled in by hand with the two fields under test, so neither a file nor the
    // loader's checks play a part.
    config::Manifest m;
    m.Driver.Kind = c.kind;
    m.Driver.Command = c.command;
    EXPECT_EQ(importer(m), c.want) << c.kind << " " << c.command;
  }
}

TEST_F(ImportTest, SeatAndConversationChecks) {
  std::string seats = t_.path() + "/seats";
  t_.Write("seats/broken.yaml", "version: 1\nseat: broken\nnope: 1\n");
  // This conversation exists on disk, so the refusal of "-abcdefgh" below comes from its leading
  // dash and not from a missing file.
  Conversation("-abcdefgh", transcript(1));
  // A readable transcript whose one step is neither a user's nor an assistant's, which leaves
  // nothing to import.
  Conversation("conv-empty", R"({"type":"RUN_COMMAND","content":"ls"})"
                             "\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
  };
  // "abc1234" has 7 characters, one under the minimum. The dashed id needs the "--" before it, or
  // it would be parsed as a flag.
  Case cases[] = {
      {{"nope", "conv-1234"},
       "no seat nope: no manifest nope.yaml in " + seats},
      {{"plain", "conv-1234"},
       "seat plain (driver exec /bin/sh): no importer reads its "
       "conversations; Antigravity's reads an acp seat whose agent is agy "
       "(--format antigravity reads one for another seat)"},
      // Refused before any file is looked for.
      {{"s", "abc1234"},
       "conversation \"abc1234\": 8 to 128 of letters, digits, _ and -"},
      {{"s", "conv/../x"},
       "conversation \"conv/../x\": 8 to 128 of letters, digits, _ and -"},
      {{"s", "--", "-abcdefgh"},
       "conversation \"-abcdefgh\": no thread id of the seat's"},
      {{"s", "conv-empty"},
       brain_ + "/conv-empty/.system_generated/logs/transcript.jsonl: no "
                "user or assistant turn to import"},
      {{"s", "conv-none1"},
       "no Antigravity conversation conv-none1: neither " + brain_ +
           "/conv-none1/.system_generated/logs/transcript.jsonl nor "
           "transcript_full.jsonl exists"},
  };
  for (const auto& c : cases) {
    auto o = testutil::Run(Args(c.args));
    EXPECT_EQ(o.code, 1) << c.err << "\n" << o.err;
    // The whole of standard error is compared: these failures exit with 1 and, unlike usage
    // errors, print no usage text after the message.
    EXPECT_EQ(o.err, "truvel-runtime: " + c.err + "\n");
  }
  auto broken = testutil::Run(Args({"broken", "conv-1234"}));
  EXPECT_EQ(broken.code, 1);
  // Checks the start only, because the loader's own wording follows the path.
  EXPECT_EQ(broken.err.find("truvel-runtime: " + seats + "/broken.yaml: "), 0u)
      << broken.err;
}

TEST_F(ImportTest, DryRun) {
  // Two exchanges make four turns and the extra step a fifth. Its step_index of 9 leaves a gap
  // after 3, which does not change the count, and its truncated_fields entry is what sets off the
  // warning.
  std::string file = Conversation(
      "conv-dry1",
      transcript(2) +
          R"({"step_index":9,"type":"USER_INPUT","content":"cut","truncated_fields":["content"]})"
          "\n");
  // Another seat's kind reads with --format.
  auto o = testutil::Run(
      Args({"plain", "--dry-run", "conv-dry1", "--format", "antigravity"}));
  // A cut transcript is a warning, not a failure: the status stays 0. No daemon runs in this test,
  // so an attempt to upload would fail it.
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "warning: " + file +
                       " cut some turns' text and no transcript_full.jsonl was "
                       "there: they are imported cut\n");
  EXPECT_EQ(o.out, file +
                       ": 5 turns of conversation conv-dry1 (dry run: "
                       "nothing uploaded)\n");

  // No id is given here: the file lies in the agent's directory, and the conversation is taken
  // from its path. With --json the cut shows as "truncated" in the result, and standard error
  // stays empty.
  auto j = testutil::Run(Args({"s", "--dry-run", "--json", "--file", file}));
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  // "session" and "bound" are absent because a dry run leaves them empty, while the zero counts
  // are still written.
  EXPECT_EQ(
      j.out,
      R"({"seat":"s","conversation":"conv-dry1","file":")" + file +
          R"(","turns":5,"truncated":true,"inserted":0,"duplicates":0,"thread":"conv-dry1"})"
          "\n");
}

TEST_F(ImportTest, UploadsInBatchesAndBindsInTheJournal) {
  testkit::FakeDaemon daemon;
  int64_t put = 0;
  // Reports one duplicate per request and the rest as new. For batches of 100, 100 and 50 that is
  // 99 + 99 + 49 = 247 new and 3 already there, so the printed totals prove that the answers are
  // summed over the batches.
  daemon.On("sessions_put", [&](const std::string& line) {
    auto req = ParseJson(line);
    size_t n = req ? (*req)["sessions_put"]["turns"].size() : 0;
    put++;
    return testkit::Ok([&](daemonclient::Response& r) {
      r.Archived = daemonclient::Archived{.SessionID = "conv-big1",
                                          .Inserted = int64_t(n) - 1,
                                          .Duplicates = 1};
    });
  });
  Conversation("conv-big1", transcript(125));
  // No runtime listens on the control socket named here and the journal is free, so the binding
  // has to go to the journal.
  auto o = testutil::Run(
      Args({"s", "conv-big1", "--socket", daemon.path(), "--control-socket",
            t_.path() + "/none/runtime.sock"}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "imported 250 turns of conversation conv-big1 (247 new, 3 already "
            "there) to truvel-sessions session conv-big1\n"
            "seat s: thread conv-big1 resumes it (bound in the journal); "
            "continue with: truvel-runtime attach s --thread conv-big1\n");

  auto reqs = daemon.RequestsFor("sessions_put");
  ASSERT_EQ(reqs.size(), 3u);
  // Runs on across the requests: the second batch must begin at seq 100 and the third at 200, not
  // at 0 again.
  int64_t seq = 0;
  for (size_t i = 0; i < reqs.size(); i++) {
    auto j = ParseJson(reqs[i]);
    ASSERT_TRUE(j);
    const Json& p = (*j)["sessions_put"];
    EXPECT_EQ(p.size(), 3u) << reqs[i];  // forSeat, sessionId, turns
    EXPECT_EQ(p["forSeat"], "s");
    EXPECT_EQ(p["sessionId"], "conv-big1");
    // The count limit of 100 decides here; turns this short stay far below the byte limit.
    EXPECT_EQ(p["turns"].size(), i < 2 ? 100u : 50u);
    for (const auto& turn : p["turns"]) EXPECT_EQ(turn["seq"], seq++);
  }
  // Pins the exact JSON of one turn. The answer's step has no created_at, yet the turn carries the
  // time of the question before it.
  EXPECT_NE(
      reqs[0].find(
          R"({"seq":1,"at":"2025-01-01T00:00:00Z","role":"assistant","body":"a0","meta":{"format":"antigravity","source":"import","step":1}})"),
      std::string::npos)
      << reqs[0];

  // Opening the journal succeeds only if the command has let go of it, so this also shows that
  // import does not keep it held.
  auto j = journal::Journal::Open(t_.path() + "/state/truvel/runtime", "s");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)->ResumeID("conv-big1"), "conv-big1");
  auto a = (*j)->ArchiveOf("conv-big1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "conv-big1");
  // Next is the first seq not yet archived: turns 0 to 249 are in, so the seat's own archiving
  // goes on at 250.
  EXPECT_EQ(a->Next, 250);
}

TEST_F(ImportTest, BindsThroughTheRuntime) {
  testkit::FakeDaemon daemon;
  // On() sets a standing answer, which both imports in this test use.
  daemon.On("sessions_put", testkit::Ok([](daemonclient::Response& r) {
              r.Archived = daemonclient::Archived{.SessionID = "conv-run1",
                                                  .Inserted = 2};
            }));
  // A runtime that runs seat "s". It records the bindings it is given, so the test can look at
  // them afterwards.
  testkit::FakeBackend backend("s");
  std::string control = t_.path() + "/ctl/runtime.sock";
  testkit::TestControlServer srv(control, &backend);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Conversation("conv-run1", transcript(1));
  auto o = testutil::Run(Args({"s", "conv-run1", "--json", "--socket",
                               daemon.path(), "--control-socket", control}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      R"({"seat":"s","conversation":"conv-run1","file":")" + brain_ +
          R"(/conv-run1/.system_generated/logs/transcript.jsonl","turns":2,"session":"conv-run1","inserted":2,"duplicates":0,"thread":"conv-run1","bound":"runtime"})"
          "\n");
  auto b = backend.bindings();
  // One import sends one binding, made after the upload. Its ArchiveSeq is 2 because the turns
  // took seqs 0 and 1.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Seat, "s");
  EXPECT_EQ(b[0].Binding.Thread, "conv-run1");
  EXPECT_EQ(b[0].Binding.Resume, "conv-run1");
  EXPECT_EQ(b[0].Binding.Archive, "conv-run1");
  EXPECT_EQ(b[0].Binding.ArchiveSeq, 2);
  // Nothing went to the journal.
  EXPECT_FALSE(Lstat(t_.path() + "/state/truvel/runtime/s.jsonl"));

  // A runtime that does not run the seat: the journal is free, so the
  // binding goes there.
  testkit::FakeBackend other("t");
  // A second socket with its own runtime, which answers but runs only seat "t". The case differs
  // from no answer at all, yet ends in the journal too.
  std::string control2 = t_.path() + "/ctl2/runtime.sock";
  testkit::TestControlServer srv2(control2, &other);
  ASSERT_TRUE(srv2.ok());
  auto elsewhere =
      testutil::Run(Args({"s", "conv-run1", "--socket", daemon.path(),
                          "--control-socket", control2}));
  ASSERT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("(bound in the journal)"), std::string::npos)
      << elsewhere.out;
  // The runtime that does not run the seat must not have taken the binding as well.
  EXPECT_TRUE(other.bindings().empty());
}

// A journal held open belongs to a runtime: import never writes it, and
// says how to reach that runtime instead.
TEST_F(ImportTest, AHeldJournalIsLeftToItsRuntime) {
  testkit::FakeDaemon daemon;
  daemon.On("sessions_put", testkit::Ok([](daemonclient::Response& r) {
              r.Archived = daemonclient::Archived{.SessionID = "conv-held1",
                                                  .Inserted = 2};
            }));
  Conversation("conv-held1", transcript(1));
  const std::string state = t_.path() + "/state/truvel/runtime";
  // The test itself plays the runtime by holding the journal open. That is why the expected
  // message names this process's own pid.
  auto holder = journal::Journal::Open(state, "s");
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string held = "journal " + state +
                           "/s.jsonl: held by another process (pid " +
                           std::to_string(::getpid()) + ")";
  // The upload comes before the binding, so both failures first tell the user that the turns are
  // already in.
  const std::string prefix =
      "truvel-runtime: the turns are in truvel-sessions, but the seat's "
      "thread is not bound: ";

  testkit::FakeBackend other("t");
  std::string control = t_.path() + "/ctl/runtime.sock";
  testkit::TestControlServer srv(control, &other);
  ASSERT_TRUE(srv.ok());
  // The journal is held in both cases; what differs is the control socket. On the first nobody
  // answers, on the second a runtime answers that runs only "t", and each gets its own advice.
  struct Case {
    std::string control;
    std::string want;
  } cases[] = {
      {t_.path() + "/none/runtime.sock",
       "a runtime serves seat s (" + held + "), but none answers on " +
           t_.path() +
           "/none/runtime.sock: name its control socket with "
           "--control-socket, or stop it and import again"},
      {control,
       "no seat \"s\" runs in this runtime (it runs: t); another runtime "
       "serves seat s (" +
           held + "): name its control socket with --control-socket"},
  };
  for (const Case& c : cases) {
    auto o = testutil::Run(Args({"s", "conv-held1", "--socket", daemon.path(),
                                 "--control-socket", c.control}));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, prefix + c.want + "\n");
  }
  // Checks the holder's view in memory first, then the file: the journal is closed and read
  // afresh, which would show a line written behind the holder's back. The Close has to come first,
  // since a held journal cannot be opened again.
  EXPECT_TRUE((*holder)->ResumeID("conv-held1").empty());
  ASSERT_FALSE((*holder)->Close());
  auto j = journal::Journal::Open(state, "s");
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)->ResumeID("conv-held1").empty());
}

TEST_F(ImportTest, UploadFailures) {
  testkit::FakeDaemon daemon;
  // Push() queues one answer per request. 250 turns make three batches, so two are accepted and
  // the third is refused.
  daemon.Push("sessions_put", testkit::Ok([](daemonclient::Response& r) {
                r.Archived = daemonclient::Archived{.SessionID = "conv-fail"};
              }));
  daemon.Push("sessions_put", testkit::Ok([](daemonclient::Response& r) {
                r.Archived = daemonclient::Archived{.SessionID = "conv-fail"};
              }));
  daemon.Push("sessions_put", testkit::Refuse("unavailable", "store down"));
  Conversation("conv-fail", transcript(125));
  auto o = testutil::Run(Args({"s", "conv-fail", "--socket", daemon.path()}));
  EXPECT_EQ(o.code, 1);
  // 200 turns went in before the refusal, hence "turns 0 to 199". The last number is the count
  // sent less one.
  EXPECT_EQ(o.err,
            "truvel-runtime: uploading 250 turns (turns 0 to 199 are in; "
            "importing again sends the rest): daemon sessions_put: store "
            "down (unavailable)\n");
  // The binding is written only once every turn is in, so a failed upload leaves no journal file
  // behind.
  EXPECT_FALSE(Lstat(t_.path() + "/state/truvel/runtime/s.jsonl"));

  struct Case {
    std::string code;
    int64_t sent;
    std::string want;
    std::optional<bigTurn> big = std::nullopt;
  };
  // Builds the error a refusing daemon gives, with the fixed text "no", so that the cases differ
  // by code alone.
  auto refusal = [](const std::string& code) {
    return daemonclient::Refusal(
        {.Op = "sessions_put", .Code = code, .Msg = "no"});
  };
  // `sent` shows up as a range only when it is above 0: 3 gives "turns 0 to 2 are in", 0 gives
  // nothing. The size of a big turn is named for bad_request alone; under unavailable the same
  // bigTurn is left out, as size was not the reason. An empty code drops the parentheses.
  Case cases[] = {
      {"session_taken", 100,
       "truvel-sessions session c belongs to another machine or seat: daemon "
       "sessions_put: no (session_taken)"},
      {"turn_conflict", 0,
       "truvel-sessions session c holds other turns at these seqs (the "
       "conversation was imported from another transcript, or the seat "
       "archived turns there): daemon sessions_put: no (turn_conflict)"},
      {"sessions_unconfigured", 0,
       "the daemon has no truvel-sessions address: daemon sessions_put: no "
       "(sessions_unconfigured)"},
      {"", 0, "uploading 7 turns: daemon sessions_put: no"},
      // A refused request is refused again: no advice to import again.
      {"bad_request", 3,
       "uploading 7 turns (turns 0 to 2 are in): daemon sessions_put: no "
       "(bad_request)"},
      {"bad_request", 3,
       "uploading 7 turns: turn 3 takes 500000 bytes as JSON, more than this "
       "daemon takes in one request (turns 0 to 2 are in): daemon "
       "sessions_put: no (bad_request)",
       bigTurn{3, 500000}},
      {"unavailable", 0,
       "uploading 7 turns: daemon sessions_put: no "
       "(unavailable)",
       bigTurn{0, 500000}},
  };
  for (const auto& c : cases) {
    Error e = importFailed("c", c.sent, 7, refusal(c.code), c.big);
    EXPECT_EQ(e.message(), c.want);
  }
  // A daemon that is not there.
  auto gone = testutil::Run(
      Args({"s", "conv-fail", "--socket", t_.path() + "/nodaemon/d.sock"}));
  // Nothing was sent, so the message has no range of turns. What follows the prefix is the
  // connection's error and is not compared.
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err.find("truvel-runtime: uploading 250 turns: "), 0u)
      << gone.err;
}

TEST(ImportBatchesTest, CutByCountAndBytes) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t frame, limit;
    std::vector<size_t> ends;
  };
  // A batch costs the frame, its turns and one comma between each two. With a limit of 90 the pair
  // needing 91 is split in two. After the big turn a new batch starts, and 50 + 10 + 1 + 10 = 71
  // fits 100, so the last two share it. No turns give no batches, not one empty batch.
  const Case cases[] = {
      {"by count", std::vector<size_t>(250, 10), 50, 1 << 20, {100, 200, 250}},
      // 50 + 20 + 1 + 20 = 91 fits 91; a third would not.
      {"by bytes, commas counted", {20, 20, 20, 20, 20}, 50, 91, {2, 4, 5}},
      {"one byte short", {20, 20}, 50, 90, {1, 2}},
      // Over the limit on its own: alone, and nothing else with it.
      {"a big turn goes alone", {10, 500, 10, 10}, 50, 100, {1, 2, 4}},
      {"none", {}, 50, 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importBatches(c.sizes, c.frame, c.limit), c.ends) << c.name;
  }
}

TEST(ClipTurnTest, Sizes) {
  // A body of exactly the limit is returned unchanged, without the ellipsis.
  std::string fits(kMaxTurnBody, 'a');
  EXPECT_EQ(clipTurn(fits), fits);
  std::string over(kMaxTurnBody + 1, 'a');
  // The ellipsis takes 3 bytes in UTF-8 and counts towards the limit, so the text is cut at
  // kMaxTurnBody - 3 and the result is exactly kMaxTurnBody bytes.
  EXPECT_EQ(clipTurn(over), std::string(kMaxTurnBody - 3, 'a') + "…");
  // A character across the cut is left out whole.
  std::string wide = std::string(kMaxTurnBody - 4, 'a') + "€" + "bbbb";
  // The euro sign's 3 bytes start at kMaxTurnBody - 4, so a cut at kMaxTurnBody - 3 would fall
  // after its first byte. The cut moves back to the character's start, and the result is one byte
  // under the limit.
  EXPECT_EQ(clipTurn(wide), std::string(kMaxTurnBody - 4, 'a') + "…");
}

}  // namespace
}  // namespace truvel::cli
