// The archive's operations over the daemon's real socket, run on each
// store: sessions_put counting what it adds and refusing conflicts and other
// seats, sessions_get paging, and a daemon with no archive.
#include <gtest/gtest.h>

#include "daemon/server_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using namespace testing;

// Adds nothing to its base; it gives the suite a name of its own, which TEST_P and the
// instantiation at the end must share for the test to run on each store.
class DaemonArchiveTest : public DaemonOnEachStore {};

TEST_P(DaemonArchiveTest, ArchivePutAndGet) {
  // `addr` is a copy, so adding the seat and turns leaves the caller's address reusable for later
  // puts.
  auto put = [&](const std::string& seat, Json addr, Json turns) {
    addr["seat"] = seat;
    addr["turns"] = std::move(turns);
    return Ask(Json{{"op", "sessions_put"}, {"sessions_put", addr}});
  };
  // Time and meta depend on `seq` alone, so two turns of one `seq` differ only when role or body
  // does.
  auto turn = [](int seq, const char* role, const char* body) {
    return Json{{"seq", seq},
                {"at", "2026-01-02T03:04:05.5Z"},
                {"role", role},
                {"body", body},
                {"meta", {{"source", "nats"}, {"n", seq}}}};
  };
  // Meta comes back as the very text it was sent as.
  {
    // Sent as raw text to fix how the number is written: 1.0 must not return as 1, though the
    // blank in [1, 2] is expected to go.
    std::string line =
        R"({"op":"sessions_put","sessions_put":{"seat":"alpha","sessionId":"verbatim1","turns":[{"seq":0,"at":"2026-01-02T03:04:05Z","role":"user","body":"x","meta":{"f":1.0,"z":[1, 2]}}]}})";
    ASSERT_TRUE(AskRaw(line).value("ok", false));
    auto fd = DialUnix(Context(), socket_, 5s);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(WriteAll(
        Context(), fd->get(),
        R"({"op":"sessions_get","sessions_get":{"sessionId":"verbatim1","all":true}})"
        "\n"));
    LineReader r(fd->get(), 1 << 20);
    auto answer = r.ReadLine(Context(), SteadyClock::now() + 30s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("meta":{"f":1.0,"z":[1,2]})"), std::string::npos)
        << *answer;
  }
  Json addr = {{"envId", "env-1"}, {"threadId", "t-1"}};
  std::string id = dc::ThreadSessionID("env-1", "t-1");
  Json a = put("alpha", addr,
               {turn(0, "user", "hi"), turn(1, "assistant", "hello")});
  ASSERT_TRUE(a.value("ok", false)) << a.dump();
  EXPECT_EQ(a["archived"],
            (Json{{"sessionId", id}, {"inserted", 2}, {"duplicates", 0}}));
  // Seq 1 repeats the stored turn exactly and counts as a duplicate; only seq 2 is new.
  a = put("alpha", {{"sessionId", id}},
          {turn(1, "assistant", "hello"), turn(2, "user", "more")});
  EXPECT_EQ(a["archived"],
            (Json{{"sessionId", id}, {"inserted", 1}, {"duplicates", 1}}));
  // Seq 2 already holds "more", so "other" conflicts. The put is refused whole: seq 3, though new
  // and listed first, is not kept.
  EXPECT_EQ(Code(put("alpha", addr,
                     {turn(3, "user", "x"), turn(2, "user", "other")})),
            "turn_conflict");
  // Seq 5 is unused, so only the ownership can cause this refusal.
  EXPECT_EQ(Code(put("beta", addr, {turn(5, "user", "x")})), "session_taken");
  // forSeat names the owner instead of seat.
  Json fs = {{"sessionId", id}, {"forSeat", "beta"}};
  // `put` still sets seat to alpha, the true owner, so the refusal shows that forSeat wins.
  EXPECT_EQ(Code(put("alpha", fs, {turn(5, "user", "x")})), "session_taken");

  Json all = Ask(Json{{"op", "sessions_get"},
                      {"sessions_get", {{"sessionId", id}, {"all", true}}}});
  ASSERT_TRUE(all.value("ok", false)) << all.dump();
  Json h = all["history"];
  EXPECT_EQ(h["session"]["id"], id);
  EXPECT_EQ(h["session"]["env"], "local");
  EXPECT_EQ(h["session"]["seat"], "alpha");
  EXPECT_EQ(h["session"]["owner"], "box/alpha");
  ASSERT_EQ(h["turns"].size(), 3u);  // seq 3 of the refused put is absent
  EXPECT_EQ(h["turns"][0], (Json{{"seq", 0},
                                 {"at", "2026-01-02T03:04:05.5Z"},
                                 {"role", "user"},
                                 {"body", "hi"},
                                 {"meta", {{"source", "nats"}, {"n", 0}}}}));
  EXPECT_FALSE(h.contains("next"));

  // Of seqs 0, 1 and 2 the limit admits 0 and 1. `next` is the last seq answered, to be passed as
  // `after`, which is exclusive.
  Json page =
      Ask(Json{{"op", "sessions_get"},
               {"sessions_get",
                {{"envId", "env-1"}, {"threadId", "t-1"}, {"limit", 2}}}});
  ASSERT_EQ(page["history"]["turns"].size(), 2u);
  EXPECT_EQ(page["history"]["next"], 1);
  page = Ask(
      Json{{"op", "sessions_get"},
           {"sessions_get", {{"sessionId", id}, {"after", 1}, {"limit", 2}}}});
  ASSERT_EQ(page["history"]["turns"].size(), 1u);
  EXPECT_EQ(page["history"]["turns"][0]["seq"], 2);
  EXPECT_FALSE(page["history"].contains("next"));

  // The host renamed: its seats still own their sessions, whose owner
  // stays the first writer's.
  machine_ = "renamed";
  RestartDaemon();
  // Had the refused put left its seq 3 ("x") behind, this different body would conflict instead of
  // being inserted.
  a = put("alpha", addr, {turn(3, "user", "after the rename")});
  EXPECT_EQ(a["archived"]["inserted"], 1) << a.dump();
  EXPECT_EQ(Code(put("beta", addr, {turn(4, "user", "x")})), "session_taken");
  Json renamed = Ask(Json{{"op", "sessions_get"},
                          {"sessions_get", {{"sessionId", id}, {"after", 2}}}});
  EXPECT_EQ(renamed["history"]["session"]["owner"], "box/alpha");
  EXPECT_EQ(renamed["history"]["turns"].size(), 1u);

  // Unknown, also when no session could ever have that id.
  for (const char* unknown : {"nosuchsession", "short", "a b\tc"}) {
    Json missing = Ask(Json{{"op", "sessions_get"},
                            {"sessions_get", {{"sessionId", unknown}}}});
    EXPECT_EQ(Code(missing), "not_found") << unknown;
  }

  // The false starts a daemon without an archive. This comes last, since nothing above could be
  // answered afterwards; the same id and address worked before, so only the configuration explains
  // the refusals.
  RestartDaemon(200ms, false);
  EXPECT_EQ(Code(Ask(Json{{"op", "sessions_get"},
                          {"sessions_get", {{"sessionId", id}}}})),
            "sessions_unconfigured");
  EXPECT_EQ(Code(put("alpha", addr, {turn(9, "user", "x")})),
            "sessions_unconfigured");
}

// The store's name becomes the test's suffix, so a failure tells which store it came from; gtest
// needs these names unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Stores, DaemonArchiveTest,
                         ::testing::ValuesIn(BackendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace truvel::daemon
