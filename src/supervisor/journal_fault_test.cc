// A journal that cannot be written and a kept answer that cannot go out:
// every failed append is logged with its step, nothing claims what did not
// happen, and nothing comes back for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/thread.h"
#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using JournalFaults = MessageTest;

TEST_F(JournalFaults, KeptAnswerIsGivenUpAtTheDeliveryLimit) {
  {
    auto pre = journal::Journal::Open(dir, "ops", &clock);
    ASSERT_TRUE(pre);
    ASSERT_FALSE((*pre)->Add({.Seq = 7,
                              .MsgID = "m-1",
                              .State = std::string(journal::kFinished),
                              .Kind = "done",
                              .Result = R"({"kind":"done","text":"kept"})"}));
    ASSERT_FALSE((*pre)->Close());
  }
  Open();
  daemon->OnPublish([](const dc::PublishRequest&) -> Result<dc::Published> {
    return Fail(Refused("publish", "denied"));
  });
  Handle(Message(Payload(), 5));
  EXPECT_EQ(Answers().size(), 1u);  // the last try, refused
  EXPECT_TRUE(
      Records("the kept answer could not be published: given up").empty());
  EXPECT_TRUE(AckKinds().empty());

  Handle(Message(Payload(), 6));
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_THAT(Records("the kept answer could not be published: given up"),
              ElementsAre(HasSubstr("level=ERROR")));
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
  EXPECT_EQ(Steps().back(), "acked");
}

TEST_F(JournalFaults, AppendsAfterTheTurnAreLoggedAndClaimNothing) {
  Open();
  Signal gate;
  drv->Push({.gate = gate});
  daemon->OnAck([](const AckCall& a) {
    return a.kind == "ack" ? Refused("ack", "no_message") : Error();
  });
  Thread t = *StartThread([&] { Handle(Message(Payload())); });
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Running(); }));
  ASSERT_FALSE(st->j_->Close());
  gate.Fire();
  t.Join();

  // The worker ran: the answer goes out, unkept, and the journal's gap is
  // said as it is.
  EXPECT_EQ(Answers().size(), 1u);
  auto failed = Records("journal write failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(failed[0], HasSubstr(" msg_id=m-1 "));
  EXPECT_THAT(failed[0], HasSubstr(" step=finished "));
  EXPECT_THAT(failed[1], HasSubstr(" step=published "));
  EXPECT_EQ(Records("the ack id is gone (AckWait passed or the daemon "
                    "restarted): the journal holds no answer: the "
                    "redelivery runs again")
                .size(),
            1u);
  EXPECT_THAT(logs.str(), ::testing::Not(HasSubstr("will be acked")));
  EXPECT_THAT(Steps(), ElementsAre("started"));
  std::lock_guard<std::mutex> l(st->mu_);
  EXPECT_THAT(st->statusJSON(sess->Info),
              HasSubstr(R"("reason":"the journal cannot be written: )"));
}

TEST_F(JournalFaults, ABlockedAnswerIsNotSentUnkept) {
  opts.RetryDelay = std::chrono::milliseconds(30);
  Open();
  ASSERT_FALSE(st->j_->Close());
  Handle(Message(R"({"seat":"other"})", 2));
  EXPECT_TRUE(Answers().empty());
  EXPECT_THAT(Attrs("journal write failed"),
              HasSubstr(" step=\"finished (blocked)\" "));
  // Held for the retry delay of its delivery, then handed back.
  EXPECT_THAT(Attrs("the journal cannot be written: handing the message back"),
              HasSubstr(" held=60ms"));
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
  EXPECT_EQ(State(), "idle");
}

}  // namespace
}  // namespace truvel::supervisor::testing
