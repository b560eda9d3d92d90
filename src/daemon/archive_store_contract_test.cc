// What every ArchiveStore does, one table of cases run against each store.
#include <gtest/gtest.h>

#include "base/format.h"
#include "daemon/store_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using testing::Turn;

// The test parameter is the name of a backend. SetUp starts that backend and opens its archive, or
// skips the test with the backend's own reason when something it needs is missing.
class ArchiveStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = testing::MakeBackend(GetParam());
    if (std::string why = backend_->Missing(); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(backend_->Start());
    auto s = backend_->OpenArchive();
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when no store was opened.
    if (store_) store_->Close();
  }

  // Declared before the store, so that the backend outlives the store opened from it.
  std::unique_ptr<testing::StoreBackend> backend_;
  std::unique_ptr<ArchiveStore> store_;
};

// One long test, because each step builds on the session the earlier ones left: turns 0, 1 and 2
// of "sess/1" are written first, then attacked by refused puts, paged through and read again after
// a reopen.
TEST_P(ArchiveStoreContract, PutsOnceRefusesConflictsAndOtherSeatsAndPages) {
  Time t0 = FromUnix(1'800'000'000);
  auto put = store_->Put(
      "sess/1", "alpha", "vm/alpha",
      {Turn(0, "user", "hi"), Turn(1, "assistant", "hello", R"({"k":1})")}, t0);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->inserted, 2);
  EXPECT_EQ(put->duplicates, 0);

  // Again is a duplicate; the owner stays the first writer's.
  auto again = store_->Put(
      "sess/1", "alpha", "other/alpha",
      {Turn(1, "assistant", "hello"), Turn(2, "user", "more")}, t0 + 1s);
  // Turn 1 came without its meta this time and is still a duplicate, since only role and body are
  // compared. The meta stored first must survive, which is checked further down.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->inserted, 1);
  EXPECT_EQ(again->duplicates, 1);
  // Another body at a held seq is a conflict that writes nothing.
  auto conflict = store_->Put(
      "sess/1", "alpha", "vm/alpha",
      {Turn(3, "user", "new"), Turn(0, "user", "changed")}, t0 + 2s);
  // Seq 3 is free and stands before the conflict at seq 0, so a store that wrote turns while still
  // deciding would leave it behind.
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrTurnConflict));
  conflict =
      store_->Put("sess/1", "alpha", "vm/alpha",
                  {Turn(4, "user", "x"), Turn(0, "assistant", "hi")}, t0 + 2s);
  // Here the body "hi" is the one held and only the role differs, which is a conflict too.
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrTurnConflict));
  // Another seat's session is refused.
  auto taken =
      store_->Put("sess/1", "beta", "vm/beta", {Turn(9, "user", "x")}, t0 + 3s);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrSessionTaken));

  auto all = store_->Get("sess/1", true, std::nullopt, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->session.id, "sess/1");
  EXPECT_EQ(all->session.seat, "alpha");
  EXPECT_EQ(all->session.owner, "vm/alpha");
  EXPECT_EQ(all->session.started_at, t0);
  // The time of the second put, the last that added a turn; the refused ones at 2 and 3 seconds
  // must not move it.
  EXPECT_EQ(all->session.last_at, t0 + 1s);
  ASSERT_EQ(all->turns.size(), 3u);  // none of the refused puts' turns
  EXPECT_EQ(all->turns[0].role, "user");
  EXPECT_EQ(all->turns[0].meta, "");
  EXPECT_EQ(all->turns[1].meta, R"({"k":1})");
  // The turn's own time, which is kept apart from the time of the put that stored it.
  EXPECT_EQ(all->turns[1].at, FromUnix(1'700'000'001));
  EXPECT_EQ(all->turns[2].body, "more");
  EXPECT_FALSE(all->has_next);

  // `after` is exclusive and no `next` means the last page. The first two rows form a chain: a
  // limit of 2 gives 0 and 1 with next 1, and passing that 1 back gives the remaining 2. Asking
  // after 2 gives an empty page, not an error.
  struct Case {
    std::optional<int64_t> after;
    size_t limit;
    std::vector<int64_t> seqs;
    std::optional<int64_t> next;
  } cases[] = {
      {std::nullopt, 2, {0, 1}, 1},
      {1, 2, {2}, std::nullopt},
      {0, 100, {1, 2}, std::nullopt},
      {std::nullopt, 100, {0, 1, 2}, std::nullopt},
      {2, 100, {}, std::nullopt},
      {0, 1, {1}, 1},
  };
  for (const auto& c : cases) {
    // In the trace -1 stands for a case without a cursor.
    SCOPED_TRACE(
        Sprintf("after %d limit %d", c.after.value_or(-1), int64_t(c.limit)));
    auto page = store_->Get("sess/1", false, c.after, c.limit);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<int64_t> seqs;
    for (const auto& t : page->turns) seqs.push_back(t.seq);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(page->has_next, c.next.has_value());
    if (c.next) {
      EXPECT_EQ(page->next, *c.next);
    }
  }

  // Sessions stay apart, and what was put is kept by a reopened store.
  ASSERT_TRUE(store_->Put("sess/2", "beta", "vm/beta",
                          {Turn(1, "user", "beta's")}, t0));
  // The first store is closed before another is opened on the same backend, so what is read below
  // has to come from storage and not from the old object.
  store_->Close();
  auto reopened = backend_->OpenArchive();
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  auto beta = store_->Get("sess/2", true, std::nullopt, 0);
  ASSERT_TRUE(beta);
  ASSERT_EQ(beta->turns.size(), 1u);
  EXPECT_EQ(beta->turns[0].body, "beta's");
  EXPECT_EQ(beta->session.seat, "beta");
  all = store_->Get("sess/1", true, std::nullopt, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->turns.size(), 3u);

  // "sess" is the beginning of a stored id and "sess/10" a longer form of one, so a lookup by
  // prefix would be caught here.
  for (const char* unknown : {"no-such", "sess", "sess/10"}) {
    auto none = store_->Get(unknown, true, std::nullopt, 0);
    ASSERT_FALSE(none) << unknown;
    EXPECT_TRUE(Is(none.error(), ErrNotFound)) << unknown;
  }
}

// The backend's name becomes the test's suffix, so it must keep to the letters, digits and
// underscores that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Stores, ArchiveStoreContract,
                         ::testing::ValuesIn(testing::BackendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace truvel::daemon
