// Sender allow-list patterns.
#include <string>
#include <vector>

#include "config/internal.h"
#include "config/manifest.h"
#include "config/testutil.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

// A row gets the message of the first check it fails, so the table also fixes the order in
// parsePattern: the form, the domain, the segments from the left, and last the need for one
// written-out segment.
TEST(ParsePattern, Refusals) {
  const std::string kScheme = "a SPIFFE ID, spiffe://DOMAIN/PATH";
  const std::string kDomain =
      "the trust domain must be written out: no wildcard there";
  const std::string kWild =
      "a wildcard is one whole segment, \"*\", matching one segment";
  struct Case {
    std::string in, err;
  };
  std::vector<Case> cases = {
      {"https://corp.test/user", kScheme},
      {"SPIFFE://corp.test/user", kScheme},
      {"spiffe:/", kScheme},
      {"spiffe://", kDomain},
      {"spiffe://*.corp.test/user", kDomain},
      {"spiffe://Corp.test/user", kDomain},
      {"spiffe://-corp.test/user", kDomain},
      {"spiffe:///user", kDomain},
      {"spiffe://corp.test/user/**", kWild},
      {"spiffe://corp.test/us*er", kWild},
      {"spiffe://corp.test/*x/a", kWild},
      {"spiffe://corp.test", "segment \"\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/", "segment \"\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/a//b", "segment \"\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/a/", "segment \"\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/a/../b",
       "segment \"..\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/./b", "segment \".\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/a b",
       "segment \"a b\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/" + std::string(129, 'a'),
       "segment \"" + std::string(129, 'a') +
           "\": letters, digits and . _ @ -"},
      {"spiffe://corp.test/*", "at least one segment must be written out"},
      {"spiffe://corp.test/*/*", "at least one segment must be written out"},
  };
  for (const auto& c : cases) {
    auto p = parsePattern(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.err) << c.in;
  }
  // The one accepted pattern holds each of the marks . _ @ - and has a wildcard between two
  // written-out segments.
  auto p = parsePattern("spiffe://corp.test/team/*/a@b.c_d-e");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->raw, "spiffe://corp.test/team/*/a@b.c_d-e");
  EXPECT_EQ(p->domain, "corp.test");
  // The wildcard is stored as the plain text "*". That is unambiguous for match, because
  // parsePattern refuses a star inside any longer segment.
  EXPECT_EQ(p->segs, (std::vector<std::string>{"team", "*", "a@b.c_d-e"}));
}

TEST(Pattern, Match) {
  struct Case {
    std::string pattern, id;
    bool want;
  };
  std::vector<Case> cases = {
      {"spiffe://corp.test/user/*", "spiffe://corp.test/user/alice", true},
      {"spiffe://corp.test/user/*", "spiffe://corp.test/user", false},
      {"spiffe://corp.test/user/*", "spiffe://corp.test/user/alice/laptop",
       false},
      {"spiffe://corp.test/user/*", "spiffe://corp.test/user/", false},
      {"spiffe://corp.test/*/agent", "spiffe://corp.test/team/agent", true},
      {"spiffe://corp.test/*/agent", "spiffe://Corp.test/team/agent", false},
      {"spiffe://corp.test/*/agent", "spiffe://corp.test/team/Agent", false},
      {"spiffe://corp.test/*/agent", "spiffe://corp.test//agent", false},
      {"spiffe://corp.test/a", "spiffe://corp.test/a", true},
      {"spiffe://corp.test/a", "spiffe://corp.test/a/", false},
      {"spiffe://corp.test/a", "spiffe://other.test/a", false},
      {"spiffe://corp.test/a", "SPIFFE://corp.test/a", false},
      {"spiffe://corp.test/a", "spiffe://corp.test", false},
      {"spiffe://corp.test/a", "", false},
  };
  for (const auto& c : cases) {
    auto p = parsePattern(c.pattern);
    // A pattern that does not parse is a mistake in the table, so the test stops before p is read.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->match(c.id), c.want) << c.pattern << " vs " << c.id;
  }
}

TEST(AllowsSender, Table) {
  testing::Scratch s;
  auto open = Parse(s.Manifest());
  auto closed =
      Parse(s.Manifest("mail",
                       "allow_senders:\n  - spiffe://corp.test/user/*\n  - "
                       "spiffe://corp.test/svc/bot\n"));
  ASSERT_TRUE(open && closed) << closed.error().message();
  struct Case {
    const Manifest* m;
    std::string id;
    bool verified, want;
  };
  // The pointers lead into open and closed, which live until the test ends. The open manifest
  // answers true before it looks at verified or at the ID, so even an empty, unverified ID passes.
  // In the closed one, alice passes or fails by verified alone.
  std::vector<Case> cases = {
      {&*open, "spiffe://x.test/anyone", false, true},
      {&*open, "", false, true},
      {&*open, "", true, true},
      {&*closed, "spiffe://corp.test/user/alice", true, true},
      {&*closed, "spiffe://corp.test/svc/bot", true, true},
      {&*closed, "spiffe://corp.test/user/alice", false, false},
      {&*closed, "", true, false},
      {&*closed, "spiffe://corp.test/svc/other", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->AllowsSender(c.id, c.verified), c.want)
        << c.id << " verified=" << c.verified;
  }
  // A manifest put together in code, never validated, still refuses
  // strangers rather than reading its list as empty.
  Manifest built;
  // Only AllowSenders is filled. senders stays empty, which sends AllowsSender down the branch
  // that parses the list on each call.
  built.AllowSenders = {"spiffe://corp.test/user/*"};
  EXPECT_TRUE(built.AllowsSender("spiffe://corp.test/user/bob", true));
  EXPECT_FALSE(built.AllowsSender("spiffe://corp.test/svc/x", true));
}

}  // namespace
}  // namespace truvel::config
