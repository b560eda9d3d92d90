// `truvel-runtime run` with its control socket, against the real daemon:
// a client attaches to a seat, prompts it and receives the turn's events
// and answer; an inbox message and a local turn of the same seat run one
// after the other, never at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/io.h"
#include "control/client.h"
#include "message_stack.h"

namespace truvel::e2e {
namespace {

class AttachRun : public Stack {
 protected:
  // The runtime with its default control socket under XDG_RUNTIME_DIR.
  void StartServing(const std::vector<std::string>& extra = {}) {
    StartRuntime({.control = true, .extra = extra});
  }
  std::string Control() const { return ControlSocket(); }

  // Reads events until one satisfies `want`; false on the end of the
  // stream.
  template <class F>
  static bool Until(control::Client& c, F want, control::Event* got = nullptr) {
    for (;;) {
      auto e = c.Next();
      if (!e) return false;
      if (want(*e)) {
        if (got) *got = *e;
        return true;
      }
    }
  }
};

TEST_F(AttachRun, AnInboxMessageAndALocalTurnRunOneAfterTheOther) {
  std::string x = dir + "/x";
  std::filesystem::create_directories(x);
  StartDaemon();
  Seat("ops", "exclusive.sh", {x});
  StartServing();
  auto c = AttachOpen("ops");
  ASSERT_TRUE(c);

  ASSERT_FALSE(c->Prompt("first"));
  // The reply may come before or after the turn's first events: they go
  // out on two tasks.
  control::Event queued, started;
  ASSERT_TRUE(Until(
      *c,
      [&](auto& e) {
        if (e.Type == "turn.queued") queued = e;
        return e.Type == "turn.started";
      },
      &started));
  if (queued.Type.empty()) {
    ASSERT_TRUE(Until(
        *c, [](auto& e) { return e.Type == "turn.queued"; }, &queued));
  }
  EXPECT_EQ(queued.Turn, "local-1");
  EXPECT_EQ(queued.Thread, "local");
  EXPECT_EQ(started.Source, "local");
  EXPECT_EQ(started.Text, "first");

  // The message arrives while the local turn holds the seat.
  Publish("ops", "m-1", "second");
  control::Event inbox;
  ASSERT_TRUE(Until(
      *c, [](auto& e) { return e.Type == "nats.inbox"; }, &inbox));
  EXPECT_EQ(inbox.MsgID, "m-1");
  EXPECT_EQ(inbox.Text, "second");
  std::ofstream(x + "/go") << "";

  control::Event local_fin, inbox_fin;
  ASSERT_TRUE(Until(
      *c, [](auto& e) { return e.Type == "turn.finished"; }, &local_fin));
  EXPECT_EQ(local_fin.Turn, "local-1");
  EXPECT_EQ(local_fin.Kind, "done");
  EXPECT_THAT(local_fin.Text, ::testing::StartsWith("answer to local-"));
  ASSERT_TRUE(Until(
      *c, [](auto& e) { return e.Type == "turn.finished"; }, &inbox_fin));
  EXPECT_EQ(inbox_fin.Turn, "m-1");
  EXPECT_EQ(inbox_fin.Source, "nats");
  EXPECT_EQ(inbox_fin.Text, "answer to m-1");

  ASSERT_TRUE(testkit::Eventually([&] { return Answers("ops").size() == 1; }));
  EXPECT_EQ(Answers("ops")[0].json.value("text", ""), "answer to m-1");
  EXPECT_FALSE(std::filesystem::exists(x + "/overlap"));
  std::string order = ReadFile(x + "/order");
  std::string local_id =
      local_fin.Text.substr(std::string("answer to ").size());
  EXPECT_EQ(order, "start " + local_id + "\nend " + local_id +
                       "\nstart m-1\nend m-1\n");

  EXPECT_EQ(StopRuntime(), 0);
  control::Event bye;
  ASSERT_TRUE(Until(
      *c, [](auto& e) { return e.Type == "error"; }, &bye));
  EXPECT_EQ(bye.Error, "the seat closed");
  EXPECT_TRUE(bye.Fatal);
  EXPECT_FALSE(std::filesystem::exists(Control()));
}

TEST_F(AttachRun, NoControlServesNothing) {
  StartDaemon();
  Seat("ops", "answer.sh");
  StartServing({"--no-control"});
  ASSERT_TRUE(testkit::Eventually([&] {
    return RuntimeLog().find("msg=\"seat session open\"") != std::string::npos;
  })) << RuntimeLog();
  auto d = control::Dial(Context(), Control());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), control::ErrNotRunning));
  EXPECT_EQ(RuntimeLog().find("msg=\"control socket\""), std::string::npos);
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
