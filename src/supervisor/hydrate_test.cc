// Hydration: the lead text for a table of histories, when a turn gets one,
// what the journal remembers of the session it read, and the prompt an
// agent without memory of the thread is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemonclient/names.h"
#include "kit/wait.h"
#include "supervisor/archive.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::HasSubstr;

// Builds a history from role and body pairs given oldest first, with Seq counting from 0. The
// order matters: hydration walks the turns from the back and keeps the newest that fit. The
// Session fields stay at their defaults, since hydration reads nothing but Turns.
dc::History Hist(std::vector<std::pair<std::string, std::string>> turns) {
  dc::History h;
  int64_t seq = 0;
  for (auto& [role, body] : turns) {
    h.Turns.push_back({.Seq = seq++, .Role = role, .Body = body});
  }
  return h;
}

// Spells out the expected lead by hand rather than borrowing from hydration, so a change in its
// wording or spacing fails the table. The caller joins the entries with blank lines. A left_out of
// 0 drops the clause about older turns, as hydration does when its total equals the number kept.
std::string Lead(int n, const std::string& entries, int left_out = 0) {
  std::string s = "[Earlier in this conversation: " + std::to_string(n) +
                  " turns from truvel-sessions, oldest first";
  if (left_out > 0)
    s += "; " + std::to_string(left_out) + " older turns left out";
  return s + ". Continue the conversation from them.]\n\n" + entries +
         "\n\n[End of the earlier turns. The new message:]\n\n";
}

TEST(Hydration, Table) {
  // Its width lets a case put the 4000-byte limit inside a character or right behind it.
  const std::string e = "\u00e9";     // two bytes
  const std::string big(20000, 'x');  // cut to 4000 bytes and " […]"
  const std::string cut4000 = std::string(4000, 'x') + " [\u2026]";
  struct Case {
    std::string name;
    dc::History h;
    std::string want;
    int n;
  };
  // The byte cases sit on both sides of the limit. 3999 x's and the two-byte character end at
  // 4001, so the cut moves back to 3999; 3998 x's and the character end at exactly 4000, so it
  // stays. The trailing "yy" makes both bodies too long to stay whole. A blank body trims to
  // nothing but still counts, which leaves "user: ".
  std::vector<Case> cases = {
      {"empty", Hist({}), "", 0},
      {"only other roles", Hist({{"system", "s"}, {"tool", "t"}}), "", 0},
      {"two turns, trimmed",
       Hist({{"user", "  hi\n"}, {"assistant", "hello there\n\n"}}),
       Lead(2, "user: hi\n\nassistant: hello there"), 2},
      {"other roles skipped and not counted",
       Hist({{"user", "a"}, {"system", "s"}, {"assistant", "b"}}),
       Lead(2, "user: a\n\nassistant: b"), 2},
      {"a blank body is still a turn", Hist({{"user", " "}}), Lead(1, "user: "),
       1},
      {"4000 bytes stay whole", Hist({{"user", std::string(4000, 'x')}}),
       Lead(1, "user: " + std::string(4000, 'x')), 1},
      {"4001 bytes are cut", Hist({{"user", std::string(4001, 'x')}}),
       Lead(1, "user: " + cut4000), 1},
      {"a character across the cut is left out",
       Hist({{"user", std::string(3999, 'x') + e + "yy"}}),
       Lead(1, "user: " + std::string(3999, 'x') + " [\u2026]"), 1},
      {"a character ending at the cut is kept",
       Hist({{"user", std::string(3998, 'x') + e + "yy"}}),
       Lead(1, "user: " + std::string(3998, 'x') + e + " [\u2026]"), 1},
  };
  // Long: eleven entries of about 4015 bytes fit in 48000, a twelfth does
  // not; the four oldest are left out unread.
  {
    std::vector<std::pair<std::string, std::string>> turns;
    for (int i = 0; i < 15; i++) {
      turns.push_back({i % 2 == 0 ? "user" : "assistant", big});
    }
    // The system turn lands among the oldest turns, past the point where the lead is full. Roles
    // are filtered before the total is raised, so the number left out stays 15 - 11 = 4.
    turns.insert(turns.begin() + 1, {"system", "not counted"});
    std::string entries;
    // Turns 4 to 14 fit: six user entries of 4012 bytes and five assistant entries of 4017, each
    // with 2 more for the separator, make 44179. Turn 3 would add 4017 and reach 48196.
    for (int i = 4; i < 15; i++) {
      if (!entries.empty()) entries += "\n\n";
      entries += (i % 2 == 0 ? "user: " : "assistant: ") + cut4000;
    }
    cases.push_back({"long", Hist(turns), Lead(11, entries, 4), 11});
  }
  // Three short turns after long ones, the two oldest not fitting.
  {
    const std::string huge(3990, 'h');
    std::vector<std::pair<std::string, std::string>> turns;
    for (int i = 0; i < 13; i++) turns.push_back({"user", huge});
    turns.push_back({"user", "one"});
    turns.push_back({"assistant", "two"});
    turns.push_back({"user", "three"});
    std::string entries;
    // The short turns take 40 bytes with their separators and eleven long ones 43978, so 44018 are
    // used. One more entry of 3996 would reach 48014, just over the limit, so turns 0 and 1 stay
    // out.
    for (int i = 2; i < 13; i++) entries += "user: " + huge + "\n\n";
    entries += "user: one\n\nassistant: two\n\nuser: three";
    cases.push_back(
        {"three short after long ones", Hist(turns), Lead(14, entries, 2), 14});
  }
  for (const Case& c : cases) {
    auto [lead, n] = hydration(c.h);
    EXPECT_EQ(n, c.n) << c.name;
    // Sizes are compared on their own and the text through EXPECT_TRUE, so a mismatch in a long
    // case prints two numbers and the first 300 bytes, not two strings of some 44000 bytes.
    EXPECT_EQ(lead.size(), c.want.size()) << c.name;
    EXPECT_TRUE(lead == c.want) << c.name << "\n" << lead.substr(0, 300);
  }
}

// A driver of a kind that has sessions of its own to resume.
class ClaudeDriver : public ScriptedDriver {
 public:
  // hydrate passes the text through for kind "exec", so a test that expects a lead needs a driver
  // of another kind.
  std::string Kind() const override { return "claude"; }
};

class Hydrate : public MessageTest {
 protected:
  // Sessions and driver are set here because the tests call Open() later, and the seat is built
  // from them. claude is initialized before this body runs, so drv can share it.
  Hydrate() {
    manifest.Sessions.Enabled = true;
    manifest.Driver.Kind = "claude";
    drv = claude;
  }
  // Calls hydrate directly with the fixed text "new": a result of "new" means no lead, and
  // whatever stands before it is the lead. The thread is passed as envThread too, which comes into
  // play when envID is given.
  std::string H(const std::string& thread, const std::string& resume = "",
                const std::string& envID = "") {
    return st->hydrate(Context(), "dev", thread, envID, thread, resume, "new");
  }
  std::shared_ptr<ClaudeDriver> claude = std::make_shared<ClaudeDriver>();
};

TEST_F(Hydrate, WhenATurnIsLed) {
  Open();
  daemon->Archive("thread-0001", "ops",
                  {{.Seq = 0, .Role = "user", .Body = "q"},
                   {.Seq = 1, .Role = "assistant", .Body = "a"}});
  const std::string led = Lead(2, "user: q\n\nassistant: a") + "new";
  EXPECT_EQ(H("thread-0001", "sess-1"), "new");  // resumes its own session
  EXPECT_EQ(H(""), "new");
  // Both calls above return before the archive is asked. A resumed agent would otherwise be shown
  // turns it already remembers.
  EXPECT_TRUE(daemon->Gets().empty());
  EXPECT_EQ(H("thread-0001"), led);
  EXPECT_EQ(Attrs("sessions: the thread's earlier turns lead this turn's "
                  "prompt"),
            " seat=ops thread=thread-0001 session=thread-0001 turns=2 of=2");
  EXPECT_THAT(Records("sessions: the thread's earlier turns lead this turn's "
                      "prompt")[0],
              HasSubstr(" level=INFO "));
  auto gets = daemon->Gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Seat, "ops");
  EXPECT_EQ(gets[0].SessionID, "thread-0001");
  // One request asks for the whole session, with no starting point and no limit, because hydration
  // needs the newest turns and also the count of those it leaves out.
  EXPECT_TRUE(gets[0].All);
  EXPECT_FALSE(gets[0].After);
  EXPECT_EQ(gets[0].Limit, 0);
  // The session read is this seat's: the thread goes on in it.
  auto bound = st->j_->ArchiveOf("thread-0001");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ID, "thread-0001");
  // The highest Seq read is 1, so the binding continues at 1 + 1 = 2, behind the stored turns.
  EXPECT_EQ(bound->Next, 2);
}

TEST_F(Hydrate, ExecAndSeatsWithoutSessionsAreNotLed) {
  daemon->Archive("thread-0001", "ops",
                  {{.Seq = 0, .Role = "user", .Body = "q"}});
  manifest.Sessions.Enabled = false;
  Open();
  EXPECT_EQ(H("thread-0001"), "new");
  // The seat is closed and opened again so that the changed manifest and driver take effect.
  // Sessions go back on, which leaves the driver's kind as the reason for the second "new".
  TearDownSeat();
  manifest.Sessions.Enabled = true;
  drv = std::make_shared<ScriptedDriver>();  // kind exec
  Open();
  EXPECT_EQ(H("thread-0001"), "new");
  EXPECT_TRUE(daemon->Gets().empty());
}

// Another seat's session is read, but the thread's later turns go to this
// seat's own.
TEST_F(Hydrate, AnotherWritersSessionIsReadNotContinued) {
  Open();
  // With an envID and no binding, the session is looked up by the pair of envID and thread, so the
  // fake stores it under the id that pair gives.
  const std::string pair = daemonclient::ThreadSessionID("env-1", "conv");
  daemon->Archive(pair, "other", {{.Seq = 5, .Role = "user", .Body = "q"}});
  EXPECT_EQ(H("conv", "", "env-1"), Lead(1, "user: q") + "new");
  EXPECT_EQ(daemon->Gets()[0].EnvID, "env-1");
  EXPECT_EQ(daemon->Gets()[0].ThreadID, "conv");
  EXPECT_EQ(daemon->Gets()[0].SessionID, "");
  auto bound = st->j_->ArchiveOf("conv");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ID, st->ownArchive("dev", "conv").id);
  // The turn read had Seq 5, but that numbering belongs to the other seat's session; this seat's
  // own starts at 0.
  EXPECT_EQ(bound->Next, 0);
  // Once bound, the binding is what is read.
  (void)H("conv", "", "env-1");
  EXPECT_EQ(daemon->Gets()[1].SessionID, st->ownArchive("dev", "conv").id);
  EXPECT_EQ(daemon->Gets()[1].EnvID, "");
}

TEST_F(Hydrate, FailuresLeaveThePromptAsItCame) {
  Open();
  struct Case {
    Error err;
    std::string msg, level, attrs;
  };
  // The seat must be open by now, as ownArchive is called on it. The record for the unconfigured
  // daemon carries the error but no session, unlike the other two.
  std::vector<Case> cases = {
      {Refused("sessions_get", "not_found"),
       "sessions: the archive has no earlier turns of the thread", "DEBUG",
       " thread=abc session=" + st->ownArchive("dev", "abc").id},
      {Refused("sessions_get", "sessions_unconfigured", "off"),
       "sessions: no earlier turns: the daemon has no truvel-sessions address",
       "INFO",
       " thread=abc err=\"daemon sessions_get: off (sessions_unconfigured)\""},
      {Refused("sessions_get", "unavailable", "down"),
       "sessions: the thread's earlier turns are not in this turn: the archive "
       "did not answer",
       "WARN",
       " thread=abc session=" + st->ownArchive("dev", "abc").id +
           " err=\"daemon sessions_get: down (unavailable)\""},
  };
  // One seat serves the whole table: a failed read returns before the journal is written, so each
  // call looks for the same session again.
  for (const Case& c : cases) {
    daemon->OnSessionsGet([&](const dc::SessionsGetRequest&) { return c.err; });
    EXPECT_EQ(H("abc"), "new") << c.msg;
    auto recs = Records(c.msg);
    ASSERT_EQ(recs.size(), 1u) << c.msg;
    EXPECT_THAT(recs[0], HasSubstr(" level=" + c.level + " "));
    EXPECT_THAT(recs[0], HasSubstr(c.attrs));
  }
  // Without a binding, a later turn of the thread is free to look the archive up afresh.
  EXPECT_FALSE(st->j_->ArchiveOf("abc"));
}

// Through the seat: the second turn of a thread is led by the first, while
// the archive keeps the message as it came.
TEST_F(Hydrate, InboxTurns) {
  Open();
  auto turn = [&](const std::string& id, const std::string& text,
                  const std::string& answer) {
    // The result is pushed first because the driver takes it while the message is handled. Each
    // call needs its own id: a second "m-1" would be acked as a copy and run no turn.
    claude->Push({.result = drivers::Result{.Kind = "done", .Text = answer}});
    Handle(Message(R"({"tenant":"acme","env":"dev","seat":"ops","text":")" +
                       text + R"(","threadId":"abc"})",
                   1, id));
  };
  turn("m-1", "first question", "first answer");
  // The question at 0 and the answer at 1 put Next at 2. Without this wait the second message
  // could be handled before both are stored, and its lead would come out shorter.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto a = st->j_->ArchiveOf("abc");
    return a && a->Next == 2;
  }));
  turn("m-2", "second question", "second answer");
  auto turns = claude->Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].Inbox.Text, "first question");
  EXPECT_EQ(turns[1].Inbox.Text,
            Lead(2, "user: first question\n\nassistant: first answer") +
                "second question");
  ASSERT_TRUE(testkit::Eventually([&] {
    auto a = st->j_->ArchiveOf("abc");
    return a && a->Next == 4;
  }));
  auto stored = daemon->Stored(st->ownArchive("dev", "abc").id);
  ASSERT_EQ(stored.size(), 4u);
  // The message is stored without its lead; otherwise each later lead would repeat the earlier
  // ones inside it.
  EXPECT_EQ(stored[2].Body, "second question");
}

}  // namespace
}  // namespace truvel::supervisor::testing
