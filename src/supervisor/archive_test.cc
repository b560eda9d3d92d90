// The archive writer against the fake daemon's archive: turns archived in
// order and once, the cursor across a restart, a daemon away and back, the
// refusals, the queue and the bodies.
#include "supervisor/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemonclient/names.h"
#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Archive : public MessageTest {
 protected:
  Archive() { manifest.Sessions.Enabled = true; }

  // Runs one inbox turn of `thread` (none when empty) whose answer is
  // `answer`.
  void Turn(const std::string& id, const std::string& thread,
            const std::string& text, const std::string& answer,
            const std::string& extra = "") {
    drv->Push({.result = drivers::Result{.Kind = "done", .Text = answer}});
    std::string fields = R"(,"text":)" + Json(text).dump();
    if (!thread.empty()) fields += R"(,"threadId":")" + thread + "\"";
    std::string payload =
        R"({"tenant":"acme","env":"dev","seat":"ops")" + fields + extra + "}";
    Handle(Message(payload, 1, id, ++seq_));
  }

  // The turns of session `id` as "seq role body" texts.
  std::vector<std::string> Stored(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& t : daemon->Stored(id)) {
      out.push_back(std::to_string(t.Seq) + " " + t.Role + " " + t.Body);
    }
    return out;
  }
  // Waits until the journal's cursor of `thread` reaches `next`.
  bool WaitCursor(const std::string& thread, int64_t next) {
    return testkit::Eventually([&] {
      auto a = st->j_->ArchiveOf(thread);
      return a && a->Next >= next;
    });
  }
  bool WaitLog(const std::string& msg, size_t n = 1) {
    return testkit::Eventually([&] { return Records(msg).size() >= n; });
  }

  uint64_t seq_ = 0;
};

TEST_F(Archive, TurnsInOrderWithTheirMeta) {
  Open();
  const std::string thread = "thread-0001";  // an archive id of its own
  Turn("m-1", thread, "first?", "one");
  Turn("m-2", thread, "second?", "two");
  Turn("m-3", thread, "third?", "three");
  ASSERT_TRUE(WaitCursor(thread, 6)) << logs.str();
  EXPECT_THAT(
      Stored(thread),
      ElementsAre("0 user first?", "1 assistant one", "2 user second?",
                  "3 assistant two", "4 user third?", "5 assistant three"));
  auto turns = daemon->Stored(thread);
  EXPECT_EQ(turns[0].Meta, turns[1].Meta);
  EXPECT_EQ(turns[0].Meta.dump(),
            R"({"turn":"m-1","source":"nats","driver":"exec","kind":"done"})");
  EXPECT_EQ(turns[0].At, clock.Now());
  // One put per turn, by session id, with no forSeat.
  auto puts = daemon->Puts();
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& p : puts) {
    EXPECT_EQ(p.Seat, "ops");
    EXPECT_EQ(p.ForSeat, "");
    EXPECT_EQ(p.SessionID, thread);
    EXPECT_EQ(p.EnvID, "");
  }
  std::vector<std::string> cursors;
  for (const auto& r : Journal()) {
    if (r.State == "archived") {
      cursors.push_back(r.MsgID + " " + r.ArchiveID + " " +
                        std::to_string(r.ArchiveSeq));
    }
  }
  EXPECT_THAT(cursors, ElementsAre("archive.thread-0001 thread-0001 2",
                                   "archive.thread-0001 thread-0001 4",
                                   "archive.thread-0001 thread-0001 6"));
  ASSERT_TRUE(WaitLog("sessions: turn archived", 3));
  EXPECT_THAT(Records("sessions: turn archived")[0],
              HasSubstr(" thread=thread-0001 session=thread-0001 inserted=2 "
                        "duplicates=0"));
}

// Where a thread's turns go when the journal binds it to nothing yet.
TEST_F(Archive, Targets) {
  Open();
  const std::string own_abc = st->ownArchive("dev", "abc").id;
  EXPECT_EQ(own_abc.size(), 43u);
  EXPECT_TRUE(own_abc.starts_with("rt_"));
  EXPECT_NE(own_abc, st->ownArchive("prod", "abc").id);
  struct Case {
    std::string thread;
    std::string extra;  // more payload fields
    std::string journal_thread;
    std::string session_id, env_id, thread_id;  // the put's address
  };
  std::vector<Case> cases = {
      {"abc", "", "abc", own_abc, "", ""},
      {"thread-0002", "", "thread-0002", "thread-0002", "", ""},
      {"conv.7", R"(,"envId":"env-1")", "conv.7", "", "env-1", "conv.7"},
      // An env id that may not name a session: the thread's own rules.
      {"thread-0003", R"(,"envId":"bad env")", "thread-0003", "thread-0003", "",
       ""},
      {"", "", "~inbox", st->ownArchive("dev", "~inbox").id, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal_thread);
    size_t before = daemon->Puts().size();
    Turn("t-" + std::to_string(++n), c.thread, "q", "a", c.extra);
    ASSERT_TRUE(WaitCursor(c.journal_thread, 2)) << logs.str();
    auto puts = daemon->Puts();
    ASSERT_EQ(puts.size(), before + 1);
    EXPECT_EQ(puts.back().SessionID, c.session_id);
    EXPECT_EQ(puts.back().EnvID, c.env_id);
    EXPECT_EQ(puts.back().ThreadID, c.thread_id);
  }
  // The thread session of an env pair is remembered by its id and addressed
  // again by the pair.
  EXPECT_EQ(st->j_->ArchiveOf("conv.7")->ID,
            daemonclient::ThreadSessionID("env-1", "conv.7"));
  Turn("t-9", "conv.7", "again", "b", R"(,"envId":"env-1")");
  ASSERT_TRUE(WaitCursor("conv.7", 4));
  EXPECT_EQ(daemon->Puts().back().EnvID, "env-1");
  EXPECT_EQ(daemon->Puts().back().SessionID, "");
}

TEST_F(Archive, BlankBodies) {
  Open();
  Turn("m-1", "thread-0001", "only the user", " \n\t");
  ASSERT_TRUE(WaitCursor("thread-0001", 1));
  EXPECT_THAT(Stored("thread-0001"), ElementsAre("0 user only the user"));
  // Intake takes no message without text; other writers may hand in any.
  st->arch_->add({.thread = "thread-0001",
                  .env = "dev",
                  .user = "  ",
                  .answer = "",
                  .meta = Json::object()});
  st->arch_->add({.thread = "thread-0001",
                  .env = "dev",
                  .user = "",
                  .answer = "only the answer",
                  .meta = Json::object()});
  ASSERT_TRUE(WaitCursor("thread-0001", 2));
  EXPECT_THAT(
      Stored("thread-0001"),
      ElementsAre("0 user only the user", "1 assistant only the answer"));
  EXPECT_EQ(daemon->Puts().size(), 2u);
}

// The cursor is the journal's: a seat made again goes on where the last
// one stopped, and a turn archived before is not sent again.
TEST_F(Archive, CursorSurvivesARestart) {
  Open();
  Turn("m-1", "abc", "one?", "one");
  Turn("m-2", "abc", "two?", "two");
  ASSERT_TRUE(WaitCursor("abc", 4));
  const std::string id = st->ownArchive("dev", "abc").id;
  TearDownSeat();
  Open();
  EXPECT_EQ(st->j_->ArchiveOf("abc")->Next, 4);
  // Redelivered after the restart: answered from the journal, not run nor
  // archived again.
  Handle(Message(Payload(R"(,"threadId":"abc")"), 2, "m-2", 2));
  Turn("m-3", "abc", "three?", "three");
  ASSERT_TRUE(WaitCursor("abc", 6));
  EXPECT_THAT(Stored(id), ElementsAre("0 user one?", "1 assistant one",
                                      "2 user two?", "3 assistant two",
                                      "4 user three?", "5 assistant three"));
  EXPECT_EQ(daemon->Puts().size(), 3u);
  EXPECT_TRUE(Records("sessions: turn not archived").empty());
}

// While the daemon is away each turn is sent again after a pause; once it
// is back everything queued meanwhile is written, in order.
TEST_F(Archive, DaemonAwayAndBack) {
  Open();
  std::atomic<int> refused{0};
  daemon->OnSessionsPut([&](const dc::SessionsPutRequest&) {
    if (refused.load() < 4) {
      refused++;
      return Errorf("%w (connect: no such file)", dc::ErrDaemonNotRunning);
    }
    return Error();
  });
  Turn("m-1", "abc", "one?", "one");
  Turn("m-2", "abc", "two?", "two");
  Turn("m-3", "abc", "three?", "three");
  ASSERT_TRUE(WaitCursor("abc", 6)) << logs.str();
  EXPECT_THAT(
      Stored(st->ownArchive("dev", "abc").id),
      ElementsAre("0 user one?", "1 assistant one", "2 user two?",
                  "3 assistant two", "4 user three?", "5 assistant three"));
  EXPECT_EQ(daemon->Puts().size(), 7u);
  auto retries = Records("sessions: archive failed: retrying");
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_THAT(retries[0], HasSubstr(" level=DEBUG "));
  EXPECT_THAT(retries[0], HasSubstr(" thread=abc err=\"truvel daemon is not "
                                    "running"));
  EXPECT_THAT(retries[0], HasSubstr(" retry_in="));
  EXPECT_TRUE(Records("sessions: turn not archived").empty());
}

// Away for good: six sends, then the turn is given up and the next one
// tried.
TEST_F(Archive, DaemonAwayTooLong) {
  Open();
  daemon->OnSessionsPut([](const dc::SessionsPutRequest& req) {
    if (req.Turns[0].Body == "one?")
      return Refused("sessions_put", "unavailable");
    return Error();
  });
  Turn("m-1", "abc", "one?", "one");
  Turn("m-2", "abc", "two?", "two");
  ASSERT_TRUE(WaitCursor("abc", 2)) << logs.str();
  EXPECT_EQ(daemon->Puts().size(), 7u);
  auto gave_up = Records("sessions: turn not archived");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_THAT(gave_up[0],
              HasSubstr(" level=WARN msg=\"sessions: turn not archived\" "
                        "seat=ops thread=abc session=" +
                        st->ownArchive("dev", "abc").id +
                        " err=\"daemon sessions_put: no (unavailable)\""));
  EXPECT_THAT(Stored(st->ownArchive("dev", "abc").id),
              ElementsAre("0 user two?", "1 assistant two"));
}

TEST_F(Archive, SessionTakenMovesToTheSeatsOwn) {
  Open();
  // The thread session of this pair was written by another seat first.
  const std::string pair = daemonclient::ThreadSessionID("env-1", "conv");
  daemon->Archive(pair, "other", {});
  Turn("m-1", "conv", "one?", "one", R"(,"envId":"env-1")");
  const std::string own = st->ownArchive("dev", "conv").id;
  ASSERT_TRUE(WaitCursor("conv", 2)) << logs.str();
  EXPECT_EQ(st->j_->ArchiveOf("conv")->ID, own);
  EXPECT_THAT(Stored(own), ElementsAre("0 user one?", "1 assistant one"));
  EXPECT_THAT(Attrs("sessions: the thread's archive session belongs to "
                    "another writer: archiving to this seat's own"),
              HasSubstr(" thread=conv session=" + pair + " own=" + own));
  // The next turn goes straight to the seat's own.
  Turn("m-2", "conv", "two?", "two", R"(,"envId":"env-1")");
  ASSERT_TRUE(WaitCursor("conv", 4));
  EXPECT_EQ(daemon->Puts().size(), 3u);
  EXPECT_EQ(daemon->Puts().back().SessionID, own);
}

TEST_F(Archive, SessionTakenTwiceGivesUp) {
  Open();
  daemon->Archive("thread-0001", "other", {});
  daemon->Archive(st->ownArchive("dev", "thread-0001").id, "other", {});
  Turn("m-1", "thread-0001", "one?", "one");
  ASSERT_TRUE(WaitLog("sessions: turn not archived"));
  EXPECT_EQ(daemon->Puts().size(), 2u);
  EXPECT_THAT(Records("sessions: turn not archived")[0],
              HasSubstr("(session_taken)"));
  EXPECT_FALSE(st->j_->ArchiveOf("thread-0001"));
}

// Other turns at the numbers the journal expected: the archive's own
// highest number decides, once.
TEST_F(Archive, TurnConflict) {
  Open();
  daemon->Archive("thread-0001", "ops",
                  {{.Seq = 0, .Role = "user", .Body = "written elsewhere"},
                   {.Seq = 1, .Role = "assistant", .Body = "by an import"},
                   {.Seq = 2, .Role = "user", .Body = "and more"}});
  Turn("m-1", "thread-0001", "one?", "one");
  ASSERT_TRUE(WaitCursor("thread-0001", 5)) << logs.str();
  EXPECT_THAT(
      Stored("thread-0001"),
      ElementsAre("0 user written elsewhere", "1 assistant by an import",
                  "2 user and more", "3 user one?", "4 assistant one"));
  EXPECT_EQ(daemon->Puts().size(), 2u);

  // A second conflict for the same turn gives it up.
  daemon->OnSessionsPut([](const dc::SessionsPutRequest&) {
    return Refused("sessions_put", "turn_conflict");
  });
  Turn("m-2", "thread-0001", "two?", "two");
  ASSERT_TRUE(WaitLog("sessions: turn not archived"));
  EXPECT_EQ(daemon->Puts().size(), 4u);
  EXPECT_EQ(st->j_->ArchiveOf("thread-0001")->Next, 5);
}

TEST_F(Archive, TurnConflictWithTheArchiveSilent) {
  Open();
  daemon->OnSessionsPut([](const dc::SessionsPutRequest&) {
    return Refused("sessions_put", "turn_conflict");
  });
  daemon->OnSessionsGet([](const dc::SessionsGetRequest&) {
    return Refused("sessions_get", "unavailable");
  });
  Turn("m-1", "thread-0001", "one?", "one");
  ASSERT_TRUE(
      WaitLog("sessions: turn not archived: the archive's seqs are "
              "unknown"));
  EXPECT_THAT(Records("sessions: turn not archived: the archive's seqs are "
                      "unknown")[0],
              HasSubstr(" thread=thread-0001 session=thread-0001 "
                        "err=\"daemon sessions_get: no (unavailable)\""));
  EXPECT_EQ(daemon->Puts().size(), 1u);
}

TEST_F(Archive, UnconfiguredIsToldOnce) {
  Open();
  daemon->OnSessionsPut([](const dc::SessionsPutRequest&) {
    return Refused("sessions_put", "sessions_unconfigured", "no archive");
  });
  for (int i = 1; i <= 3; i++) {
    Turn("m-" + std::to_string(i), "abc", "q", "a");
  }
  ASSERT_TRUE(testkit::Eventually([&] { return daemon->Puts().size() == 3; }));
  st->arch_->close();  // everything queued is written by now
  auto warned = Records(
      "sessions: the daemon has no truvel-sessions address "
      "(sessions_unconfigured): turns are not archived");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr(" level=WARN "));
  EXPECT_THAT(warned[0], HasSubstr(" err=\"daemon sessions_put: no archive "
                                   "(sessions_unconfigured)\""));
  EXPECT_TRUE(Records("sessions: turn not archived").empty());
}

TEST_F(Archive, OtherRefusalGivesUpAtOnce) {
  Open();
  daemon->OnSessionsPut([](const dc::SessionsPutRequest&) {
    return Refused("sessions_put", "bad_request", "turns: too big");
  });
  Turn("m-1", "abc", "q", "a");
  ASSERT_TRUE(WaitLog("sessions: turn not archived"));
  EXPECT_EQ(daemon->Puts().size(), 1u);
}

// Closing the seat while the daemon is away: the turn waiting out a pause
// gets one more send, each queued one two, and the close does not wait out
// any pause.
TEST_F(Archive, CloseWhileAway) {
  opts.BackoffMin = std::chrono::hours(1);
  opts.BackoffMax = std::chrono::hours(2);
  Open();
  daemon->OnSessionsPut([](const dc::SessionsPutRequest&) {
    return Refused("sessions_put", "not_connected");
  });
  Turn("m-1", "abc", "one?", "one");
  ASSERT_TRUE(WaitLog("sessions: archive failed: retrying"));
  Turn("m-2", "abc", "two?", "two");
  Turn("m-3", "abc", "three?", "three");
  TearDownSeat();
  EXPECT_EQ(daemon->Puts().size(), 6u);
  EXPECT_EQ(Records("sessions: turn not archived: the seat closed while the "
                    "archive was unreachable")
                .size(),
            3u);
}

// Closing writes what is still queued before it returns.
TEST_F(Archive, CloseWritesWhatIsQueued) {
  Open();
  for (int i = 0; i < 3; i++) {
    st->arch_->add({.thread = "abc",
                    .env = "dev",
                    .user = "q" + std::to_string(i),
                    .answer = "a",
                    .meta = Json::object()});
  }
  st->arch_->close();
  EXPECT_EQ(daemon->Stored(st->ownArchive("dev", "abc").id).size(), 6u);
  EXPECT_EQ(st->j_->ArchiveOf("abc")->Next, 6);
}

// A full queue drops the turn with a warning and never blocks the caller.
TEST_F(Archive, FullQueue) {
  Open();
  Signal release;
  daemon->OnSessionsPut([&](const dc::SessionsPutRequest&) {
    (void)release.Wait(Context());
    return Error();
  });
  auto record = [](int i) {
    return archived{.thread = "abc",
                    .env = "dev",
                    .user = "q" + std::to_string(i),
                    .answer = "a",
                    .meta = Json::object()};
  };
  st->arch_->add(record(0));
  ASSERT_TRUE(testkit::Eventually([&] { return daemon->Puts().size() == 1; }));
  for (int i = 1; i <= int(kArchiveQueue) + 1; i++) st->arch_->add(record(i));
  auto full = Records(
      "sessions: the archive queue is full: this turn is not "
      "archived");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_THAT(full[0], HasSubstr(" level=WARN "));
  EXPECT_THAT(full[0], HasSubstr(" thread=abc"));
  release.Fire();
  ASSERT_TRUE(WaitCursor("abc", 2 * int64_t(kArchiveQueue + 1)));
  auto stored = daemon->Stored(st->ownArchive("dev", "abc").id);
  ASSERT_EQ(stored.size(), 2 * (kArchiveQueue + 1));
  EXPECT_EQ(stored[2 * kArchiveQueue].Body, "q256");
}

TEST(ClipBody, Table) {
  const std::string e = "\u00e9";      // 2 bytes
  const std::string k = "\u20ac";      // 3 bytes
  const std::string g = "\U0001F600";  // 4 bytes
  const std::string dots = "\u2026";
  struct Case {
    std::string name, in, want;
  };
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"blank", " \t\n\u00a0", ""},
      {"kept with its spaces", "  hi  ", "  hi  "},
      {"at the limit", std::string(kMaxBody, 'a'), std::string(kMaxBody, 'a')},
      {"one over", std::string(kMaxBody + 1, 'a'),
       std::string(kMaxBody - 3, 'a') + dots},
      {"two-byte character across the cut",
       std::string(kMaxBody - 4, 'a') + e + std::string(10, 'b'),
       std::string(kMaxBody - 4, 'a') + dots},
      {"two-byte character ending at the cut",
       std::string(kMaxBody - 5, 'a') + e + std::string(10, 'b'),
       std::string(kMaxBody - 5, 'a') + e + dots},
      {"three-byte character across the cut",
       std::string(kMaxBody - 5, 'a') + k + std::string(10, 'b'),
       std::string(kMaxBody - 5, 'a') + dots},
      {"four-byte character across the cut",
       std::string(kMaxBody - 6, 'a') + g + std::string(10, 'b'),
       std::string(kMaxBody - 6, 'a') + dots},
  };
  for (const Case& c : cases) {
    std::string got = clipBody(c.in);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
  }
}

}  // namespace
}  // namespace truvel::supervisor::testing
