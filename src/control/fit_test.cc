// Event lines kept within the line limit: texts cut on a character, with a
// notice of what was left out, however their escaping grows them.
#include "control/fit.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace truvel::control {
namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    if (DecodeRune(s, i, &n) == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

TEST(FitTest, EveryEventLineFitsAndSaysWhatWasLeftOut) {
  const std::string big(1'500'000, 'a');
  struct Case {
    std::string name;
    Event e;
  };
  Case cases[] = {
      {"ascii", Event{.Type = "turn.started", .Text = big}},
      {"six-fold escapes",
       Event{.Type = "turn.started", .Text = std::string(1'047'552, '<')}},
      {"controls",
       Event{.Type = "chunk", .Text = std::string(400'000, '\x01')}},
      {"three-byte characters", Event{.Type = "turn.started",
                                      .Text =
                                          [] {
                                            std::string s;
                                            for (int i = 0; i < 500'000; i++)
                                              s += "日";
                                            return s;
                                          }()}},
      {"bytes that are not UTF-8",
       Event{.Type = "chunk", .Text = std::string(400'000, '\xff')}},
      {"two big texts", Event{.Type = "permission",
                              .Text = big,
                              .Input = std::string(900'000, '&'),
                              .ID = "perm-1"}},
      {"many options",
       [] {
         Event e{.Type = "permission", .ID = "perm-2"};
         for (int i = 0; i < 20'000; i++) {
           e.Options.push_back(
               {.ID = "o" + std::to_string(i), .Name = std::string(100, 'n')});
         }
         return e;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = EncodeLine(c.e);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_LE(line.size() - 1, kMaxLine);
    // The room is used, not thrown away (options go by halves).
    if (c.e.Options.empty()) {
      EXPECT_GT(line.size(), kMaxLine - 4096);
    }
    auto got = DecodeEvent(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, c.e.Type);
    EXPECT_EQ(got->ID, c.e.ID);
    // The options kept are the first ones, with their ids whole.
    for (size_t i = 0; i < got->Options.size(); i++) {
      EXPECT_EQ(got->Options[i].ID, c.e.Options[i].ID);
    }
    EXPECT_EQ(got->Options.empty(), c.e.Options.empty());
    for (auto [cut, was] : {std::pair{&got->Text, &c.e.Text},
                            std::pair{&got->Input, &c.e.Input}}) {
      if (*cut == *was) continue;
      EXPECT_TRUE(validUTF8(*cut));
      size_t nl = cut->rfind("\n… (");
      ASSERT_NE(nl, std::string::npos) << cut->substr(cut->size() - 80);
      std::string kept = cut->substr(0, nl);
      // Cut on a character boundary (invalid bytes arrive as U+FFFD).
      if (was->front() != '\xff') {
        EXPECT_EQ(kept, was->substr(0, kept.size()));
      }
      size_t left = was->size() -
                    (was->front() == '\xff' ? kept.size() / 3 : kept.size());
      EXPECT_EQ(cut->substr(nl), LeftOutNotice(left));
    }
  }
}

TEST(FitTest, AnEventThatFitsIsUnchanged) {
  Event e{.Type = "turn.started", .Text = std::string(kMaxLine - 200, 'x')};
  std::string line = EncodeLine(e);
  EXPECT_LE(line.size() - 1, kMaxLine);
  EXPECT_NE(line.find(e.Text), std::string::npos);
}

TEST(FitTest, CutTextKeepsWholeCharacters) {
  // "é" is two bytes: a budget that ends inside one keeps it out whole.
  std::string s = "aé" + std::string(100, 'b');
  std::string cut = CutText(s, 49);
  EXPECT_EQ(cut, "a" + LeftOutNotice(s.size() - 1));
  EXPECT_EQ(CutText("short", 100), "short");
  EXPECT_EQ(EscapedSize("<a>&\"\\\n\x01é\u2028"),
            6 + 1 + 6 + 6 + 2 + 2 + 2 + 6 + 2 + 6);
}

}  // namespace
}  // namespace truvel::control
