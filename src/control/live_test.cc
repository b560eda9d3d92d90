// "ps" and "reload" over a real socket: each is answered once and the
// connection closes; a backend that does not serve them refuses them, and
// any other first op is still refused as before.
#include "control/live.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/io.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "kit/fake_control.h"

namespace truvel::control {
namespace {

using namespace std::chrono_literals;
using testkit::FakeBackend;
using testkit::TestControlServer;

// Needs both bases: the server is given a Backend and finds Ps and Reload by a dynamic_cast to
// LiveBackend. The answers are plain public fields without a lock, so a test sets them before it
// sends the request that reads them.
class LiveBackendFake : public FakeBackend, public LiveBackend {
 public:
  std::vector<SeatRow> Ps() override { return rows; }
  Result<ReloadReport> Reload(const Context&) override {
    if (fail) return Fail(Error::New("seat manifests: open /x: no such file"));
    return report;
  }
  std::vector<SeatRow> rows;
  ReloadReport report;
  bool fail = false;
};

// Gives each test a folder of its own for the socket, so tests do not meet on one path, and
// removes it afterwards.
class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ctl-live-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~LiveTest() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path() const { return dir_ + "/run/runtime.sock"; }
  // The whole answer to one first line.
  std::string Exchange(const std::string& line) {
    // Uses the bare socket instead of Client, so that a test sees the exact bytes and can send an
    // op of its own making.
    auto c = DialUnix(Context(), Path(), 2s);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    // WriteAll returns an Error, which is true on failure; hence EXPECT_FALSE.
    EXPECT_FALSE(WriteAll(Context(), c->get(), line));
    // Reads until the server closes the connection, so a server that kept it open would run into
    // the 20 second deadline instead of returning its line.
    auto all = ReadAll(Context(), c->get(), 1 << 20, SteadyClock::now() + 20s);
    return all ? *all : "";
  }
  std::string dir_;
};

TEST_F(LiveTest, PsAndReloadAreAnsweredOnce) {
  LiveBackendFake b;
  b.rows = {{.Seat = "a",
             .State = "busy",
             .Seq = 7,
             .Turn = "m-1",
             .Source = "inbox",
             .TurnAge = 1.5,
             .Queued = 2},
            {.Seat = "b", .State = "closed", .Reason = "journal: bad"}};
  b.report = {.Started = {"c"},
              .Stopped = {},
              .Restarted = {"a"},
              .Refused = {{"/s/x.yaml", "seat: empty"}}};
  // Declared after b, so the server is destroyed first and b outlives it.
  TestControlServer srv(Path(), &b);
  ASSERT_TRUE(srv.ok()) << srv.error().message();

  // The values make the full trip: EncodePs on the server's side, then ask and FromJson on the
  // client's.
  auto rows = AskPs(Context(), Path());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Turn, "m-1");
  EXPECT_EQ((*rows)[0].Seq, 7u);
  EXPECT_EQ((*rows)[0].TurnAge, 1.5);
  EXPECT_EQ((*rows)[0].Queued, 2);
  EXPECT_EQ((*rows)[1].Reason, "journal: bad");

  auto rep = AskReload(Context(), Path());
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Started, std::vector<std::string>{"c"});
  EXPECT_EQ(rep->Restarted, std::vector<std::string>{"a"});
  ASSERT_EQ(rep->Refused.size(), 1u);
  EXPECT_EQ(rep->Refused[0].Error, "seat: empty");

  b.fail = true;
  rep = AskReload(Context(), Path());
  ASSERT_FALSE(rep);
  // The text must arrive unchanged: the server sends it as a fatal error event, and AskReload adds
  // its "reload reply" prefix only to replies that do not decode.
  EXPECT_EQ(rep.error().message(), "seat manifests: open /x: no such file");

  // One line, then the server hangs up.
  std::string raw = Exchange("{\"op\":\"ps\"}\n");
  // The first line feed has to be the last byte; a second line would put the first feed earlier.
  EXPECT_EQ(raw.find('\n'), raw.size() - 1) << raw;
}

TEST_F(LiveTest, RefusedWhereNotServedAndOtherOpsAsBefore) {
  // Not a LiveBackend, so the cast in serveLive gives null and the op is refused by name.
  FakeBackend plain;
  TestControlServer srv(Path(), &plain);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto rows = AskPs(Context(), Path());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "op \"ps\": this runtime does not serve it");
  // serveLive returns false for an op it does not know, which leaves the refusal to serveConn's
  // own check.
  std::string raw = Exchange("{\"op\":\"frob\"}\n");
  // Looks for a part of the line, as the reply also carries the time it was sent.
  EXPECT_NE(raw.find("\"error\":\"the first request must be attach or bind\""),
            std::string::npos)
      << raw;
}

TEST(NotRunning, AskingWithoutARuntimeWrapsErrNotRunning) {
  // No socket can be reached here, so Dial fails and ask hands its error on; Is must still find
  // ErrNotRunning in it.
  auto rows = AskPs(Context(), "/nonexistent-dir/runtime.sock");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), ErrNotRunning));
}

}  // namespace
}  // namespace truvel::control
