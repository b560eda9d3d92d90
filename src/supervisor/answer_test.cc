// The bytes of the kept and published answers, and the ids they go out
// under: peers read these, so they are checked byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "supervisor/answer.h"

namespace truvel::supervisor {
namespace {

TEST(AnswerRecords, FinishedBytes) {
  finished full{.Kind = "blocked",
                .Text = "a <b> & c",
                .Reason = "limit",
                .Limit = "turn_timeout",
                .Path = "/w/p",
                .Artifacts = {"/w/a", "/w/b"},
                .EnvID = "e1",
                .ThreadID = "t1",
                .URL = "https://x/y"};
  EXPECT_EQ(full.Encode(),
            R"({"kind":"blocked","text":"a \u003cb\u003e \u0026 c",)"
            R"("reason":"limit","limit":"turn_timeout","path":"/w/p",)"
            R"("artifacts":["/w/a","/w/b"],"envId":"e1","threadId":"t1",)"
            R"("url":"https://x/y"})");
  EXPECT_EQ(finished{}.Encode(), R"({"kind":""})");
  EXPECT_EQ(finished{.Kind = "done"}.Encode(), R"({"kind":"done"})");

  auto back = finished::Decode(full.Encode());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(AnswerRecords, FinishedDecodingIsLenient) {
  auto f = finished::Decode(
      R"({"KIND":"done","Text":"hi","extra":{"x":[1]},"artifacts":null})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f, (finished{.Kind = "done", .Text = "hi"}));

  for (const char* bad : {"", "[]", "not json", R"({"kind":1})",
                          R"({"kind":"done"} x)", R"({"artifacts":"a"})"}) {
    EXPECT_FALSE(finished::Decode(bad).has_value()) << bad;
  }
}

TEST(AnswerRecords, OutEventBytes) {
  outEvent main{.Tenant = "acme",
                .Env = "prod",
                .Seat = "ops",
                .EnvID = "e1",
                .ThreadID = "t1",
                .URL = "u",
                .Text = "answer",
                .InReplyTo = "m-1",
                .Reason = "sender",
                .Limit = "memory_max"};
  EXPECT_EQ(DumpCompact(main.ToJson()),
            R"({"tenant":"acme","env":"prod","seat":"ops","envId":"e1",)"
            R"("threadId":"t1","url":"u","text":"answer","in_reply_to":"m-1",)"
            R"("reason":"sender","limit":"memory_max"})");
  outEvent art{.Tenant = "", .Env = "prod", .Seat = "ops",
               .InReplyTo = "m-1", .Path = "/w/a"};
  EXPECT_EQ(DumpCompact(art.ToJson()),
            R"({"tenant":"","env":"prod","seat":"ops","in_reply_to":"m-1",)"
            R"("path":"/w/a"})");
}

TEST(AnswerRecords, MessageIds) {
  EXPECT_EQ(answerMsgID("SEATS.42", "done"), "SEATS.42.done");
  EXPECT_EQ(answerMsgID("abc", "blocked"), "abc.blocked");
  EXPECT_EQ(artifactMsgID("abc", 1), "abc.artifact.1");
  EXPECT_EQ(artifactMsgID("abc", 12), "abc.artifact.12");
}

TEST(AnswerRecords, ClipErr) {
  EXPECT_EQ(clipErr("short"), "short");
  EXPECT_EQ(clipErr(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(clipErr(std::string(5000, 'x')),
            std::string(2000, 'x') + "\u2026");
}

}  // namespace
}  // namespace truvel::supervisor
