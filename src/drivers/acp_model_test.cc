// The manifest's model on agents of every kind: those that offer it as a
// session config option, those that still answer session/set_model, and
// those that offer no way at all.
#include <algorithm>
#include <string>
#include <vector>

#include "drivers/acp.h"
#include "drivers/acp_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::drivers {
namespace {

using acptest::AcpFixture;
using acptest::Recorder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AcpModel : public AcpFixture {};

// The start of the driver's warning as the log prints it, quotes included. It stops right after
// model= so that it matches whatever model follows, and the tests count its hits to tell one
// warning from several.
constexpr const char* kNoChoice =
    "msg=\"acp: the agent offers no way to choose a model: it runs on its "
    "own\" model=";

// Two turns run on one thread for each case. The methods the agent received show that the model is
// settled once, between opening the session and the first prompt: the second turn adds nothing but
// its session/prompt. A model that the option is already on is not sent.
TEST_F(AcpModel, EachAgentGetsTheModelItsWay) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V flags;
    std::string model;
    std::string resume;  // of the first turn
    V methods;           // of two turns on the thread
    // True where the ways the driver tried have failed. The turn still succeeds, and one notice
    // and one warning are expected.
    bool noChoice = false;
  };
  const Case cases[] = {
      {"a model option",
       {"--model-option"},
       "model-7",
       "",
       {"initialize", "session/new", "session/set_config_option",
        "session/prompt", "session/prompt"}},
      {"a model option from a loaded session",
       {"--model-option"},
       "model-7",
       "prev-1",
       {"initialize", "session/load", "session/set_config_option",
        "session/prompt", "session/prompt"}},
      {"the option already on the model",
       {"--model-option"},
       "model-1",
       "",
       {"initialize", "session/new", "session/prompt", "session/prompt"}},
      {"no option, but session/set_model",
       {},
       "model-7",
       "",
       {"initialize", "session/new", "session/set_model", "session/prompt",
        "session/prompt"}},
      {"no option and no session/set_model",
       {"--no-set-model"},
       "model-7",
       "",
       {"initialize", "session/new", "session/set_model", "session/prompt",
        "session/prompt"},
       true},
      {"an option it will not set, and no session/set_model",
       {"--model-option", "--no-set-config", "--no-set-model"},
       "model-7",
       "",
       {"initialize", "session/new", "session/set_config_option",
        "session/set_model", "session/prompt", "session/prompt"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp and TearDown once for the whole test, so each case renews the fixture
    // by hand. Without this and the cleared log, what earlier cases left behind could be counted
    // in later ones.
    TearDown();
    SetUp();
    logs_.clear();
    config::Manifest m = Manifest(c.flags);
    m.Driver.Model = c.model;
    Make(m);
    Recorder r1, r2;
    auto first = Run("th-1", "one", c.resume, &r1);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->Text, "echo: one");
    auto second = Run("th-1", "two", first->ResumeID, &r2);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_THAT(Methods(), ElementsAreArray(c.methods));
    // Passes over cases that sent no such request; the method list above has already settled how
    // many there are. The configId is the option's own id, llm, not the word model.
    for (const Json& p : Params("session/set_config_option")) {
      EXPECT_EQ(p["sessionId"], first->ResumeID);
      EXPECT_EQ(p["configId"], "llm");
      EXPECT_EQ(p["value"], c.model);
    }
    std::string notice =
        "model " + c.model + " not set: the agent offers no way to choose one";
    auto notices = r1.Texts("notice");
    EXPECT_EQ(std::count(notices.begin(), notices.end(), notice),
              c.noChoice ? 1 : 0);
    // The second turn runs on the warm agent, so it has nothing to tell: no start, no session, no
    // second complaint about the model.
    EXPECT_TRUE(r2.Texts("notice").empty());
    size_t warned = 0;
    for (size_t at = logs_.str().find(kNoChoice); at != std::string::npos;
         at = logs_.str().find(kNoChoice, at + 1)) {
      warned++;
    }
    EXPECT_EQ(warned, c.noChoice ? 1u : 0u) << logs_.str();
  }
}

TEST_F(AcpModel, NoChoiceIsWarnedOfOncePerAgent) {
  // Two threads, two agents, neither with a way to choose: each is warned
  // of once and asked session/set_model once, however many turns it runs.
  config::Manifest m = Manifest({"--no-set-model"});
  m.Driver.Model = "model-7";
  Make(m);
  // The threads alternate, so each agent's second turn comes after one of the other agent's. Four
  // turns with two requests and two warnings mean that the outcome is remembered for each agent,
  // not just for the last one used.
  for (const char* thread : {"th-1", "th-2", "th-1", "th-2"}) {
    auto got = Run(thread, "x");
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  EXPECT_EQ(Params("session/set_model").size(), 2u);
  std::string logs = logs_.str();
  size_t n = 0;
  for (size_t at = logs.find(kNoChoice); at != std::string::npos;
       at = logs.find(kNoChoice, at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 2u) << logs;
}

// A refusal of the value itself is no reason to try another way: unlike the --no-set-config case
// above, no session/set_model follows. No prompt is sent either, so the agent does no work on a
// model that was not asked for.
TEST_F(AcpModel, AModelTheAgentRefusesFailsTheTurn) {
  config::Manifest m = Manifest({"--model-option"});
  m.Driver.Model = "model-9";
  Make(m);
  auto got = Run("th-1", "one");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              StartsWith("acp session/set_config_option: JSON-RPC error "
                         "-32602: "));
  EXPECT_THAT(Methods(), ElementsAre("initialize", "session/new",
                                     "session/set_config_option"));
}

TEST(FindModelOption, Shapes) {
  struct Case {
    const char* json;
    // Both are empty when no option is found; current is also empty for an option that has no
    // currentValue.
    std::string id, current;
  };
  const Case cases[] = {
      {R"({"sessionId":"s"})", "", ""},
      {R"({"configOptions":null})", "", ""},
      {R"({"configOptions":[{"id":"mode","category":"mode","type":"select","currentValue":"ask"}]})",
       "", ""},
      // The category decides, whatever the id.
      {R"({"configOptions":[{"id":"model","type":"select","currentValue":"a"},)"
       R"({"id":"llm","category":"model","type":"select","currentValue":"b"}]})",
       "llm", "b"},
      // Without a category, the id "model".
      {R"({"configOptions":[{"id":"model","type":"select","currentValue":"a"}]})",
       "model", "a"},
      // Later drafts name it configId; a boolean option chooses no model.
      {R"({"configOptions":[{"configId":"m","category":"model","type":"select"}]})",
       "m", ""},
      {R"({"configOptions":[{"id":"fast","category":"model","type":"boolean","currentValue":true}]})",
       "", ""},
      {R"({"configOptions":[7,"x",{"category":"model","type":"select"}]})", "",
       ""},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.json);
    ASSERT_TRUE(j.has_value()) << c.json;
    acpModelOption got = findModelOption(*j);
    EXPECT_EQ(got.ID, c.id) << c.json;
    EXPECT_EQ(got.Current, c.current) << c.json;
  }
}

}  // namespace
}  // namespace truvel::drivers
