// What status says about a daemon on NATS: the server it is on, whether the
// link is up now, the link's last error, and never the credentials of the
// URL it was given; and errors that name the server without secrets or
// nats.c's source places. Skipped when nats-server is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/writer.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"
#include "daemon/server.h"
#include "daemonclient/client.h"
#include "daemonclient/errors.h"
#include "daemonclient/wire.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

namespace dc = daemonclient;

TEST(RedactURL, DropsUserPasswordAndToken) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://ann:pw@127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"tls://s3cr3t-token@nats.example:4222", "tls://nats.example:4222"},
      {"ann:pw@host:4222", "host:4222"},
      // Only the authority holds credentials; an '@' after it is no user.
      {"nats://host:4222/a@b", "nats://host:4222/a@b"},
      {"nats://a@b:p@host", "nats://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(NatsErrors, LibrarySourceLocationsAreDropped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"(conn.c:2088): No server available for connection",
       "No server available for connection"},
      {"(js.c:12): (conn.c:3): Timeout", "Timeout"},
      {"stream not found", "stream not found"},
      // Only a C source's place goes; other parentheses stay.
      {"bad (value 3): no", "bad (value 3): no"},
      {"(x.c:): no", "(x.c:): no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLibraryLocations(c.in), c.want) << c.in;
  }
}

TEST(NatsErrors, FlagsTakeOnlyNatsAndTlsURLs) {
  struct Case {
    std::string urls;
    bool ok;
  } cases[] = {
      {"nats://127.0.0.1:4222", true},
      {"tls://nats.example:4222,nats://b:4222", true},
      {"http://127.0.0.1:4222", false},
      {"127.0.0.1:4222", false},
      {"nats://a:4222,ws://b:80", false},
      {"nats://a:4222,", false},
  };
  for (const auto& c : cases) {
    auto o = NatsOptionsFromFlags(c.urls, "", "");
    EXPECT_EQ(bool(o), c.ok) << c.urls;
  }
  auto bad = NatsOptionsFromFlags("http://ann:s3cret-pw@host:80", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("s3cret-pw"), std::string::npos)
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("http://host:80"), std::string::npos)
      << bad.error().message();
}

// A server that is not there: the error names whom it tried, without the
// password, and not where in nats.c it failed.
TEST(NatsErrors, ConnectNamesTheURLWithoutSecrets) {
  int port = testing::FreePort();
  ASSERT_NE(port, 0);
  NatsOptions o;
  o.urls = {"nats://ann:s3cret-pw@127.0.0.1:" + std::to_string(port)};
  auto s = OpenNatsMessageStore(o);
  ASSERT_FALSE(s);
  std::string text = s.error().message();
  EXPECT_NE(text.find("connect to nats://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  EXPECT_EQ(text.find(".c:"), std::string::npos) << text;
}

class NatsStatusTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "s3cret-pw";

  void SetUp() override {
    if (testing::FindNatsServer().empty()) GTEST_SKIP() << "no nats-server";
    ASSERT_TRUE(nats_.Start());
    char tmpl[] = "/tmp/tvns.XXXXXX";
    dir_ = mkdtemp(tmpl);
    NatsOptions o;
    // A server without authorization takes any user; the password must
    // still never be shown.
    std::string url = nats_.url();
    plain_url_ = url;
    url.insert(url.find("://") + 3, "ann:" + std::string(kSecret) + "@");
    o.urls = {url};
    o.request_wait = 1s;  // calls while the server is away fail sooner
    o.log = Logger(&log_, Level::kInfo);
    o.on_link = [this](bool up) {
      std::lock_guard lock(mu_);
      (up ? ups_ : downs_)++;
    };
    auto m = OpenNatsMessageStore(o);
    ASSERT_TRUE(m) << m.error().message();
    store_ = std::move(*m);
    ServerOptions so;
    so.socket_path = dir_ + "/d.sock";
    so.tenant = "acme";
    server_ = std::make_unique<Server>(so, store_.get(), nullptr);
    ASSERT_FALSE(server_->Start());
    client_ = dc::New(so.socket_path);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The status as answered, checked for the secret on the way.
  dc::Status Status() {
    auto raw = client_.StatusJson(Context());
    EXPECT_TRUE(raw) << raw.error().message();
    if (!raw) return {};
    std::string text = dc::wire::Dump(*raw);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    dc::Status st;
    EXPECT_FALSE(dc::FromJson(*raw, st));
    return st;
  }
  bool Connected() { return Status().NATS.Connected; }

  Result<dc::Published> Publish(const std::string& id) {
    dc::PublishRequest p;
    p.Subject = "seats.local.alpha.inbox";
    p.Data = "x";
    p.Header = {{"Nats-Msg-Id", {id}}};
    p.Persist = true;
    return client_.Publish(Context(), p);
  }

  int Links(bool up) {
    std::lock_guard lock(mu_);
    return up ? ups_ : downs_;
  }

  StringWriter log_;
  std::mutex mu_;
  int ups_ = 0, downs_ = 0;
  testing::NatsServer nats_;
  std::string dir_, plain_url_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<Server> server_;
  dc::Client client_ = dc::New("");
};

TEST_F(NatsStatusTest, FollowsTheServerGoingAndComingBack) {
  auto session = client_.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(session.value()->Info.SeatNATS);
  EXPECT_TRUE(session.value()->Info.SeatNATS->Connected);
  EXPECT_EQ(session.value()->Info.SeatNATS->URL, plain_url_);

  dc::Status up = Status();
  EXPECT_EQ(up.Network, "nats");
  EXPECT_EQ(up.NATS.URL, plain_url_);
  EXPECT_TRUE(up.NATS.Connected);
  EXPECT_EQ(up.LastError, "");
  ASSERT_TRUE(Publish("before"));

  nats_.Stop();
  ASSERT_TRUE(testkit::Eventually([&] { return !Connected(); }, 30s));
  dc::Status down = Status();
  EXPECT_EQ(down.Network, "nats");
  EXPECT_EQ(down.NATS.URL, plain_url_)
      << "the first URL given, without secrets";
  EXPECT_NE(down.LastError, "");
  // The held session stays, and says what the daemon's link is.
  ASSERT_EQ(down.Sessions.size(), 1u);
  ASSERT_TRUE(down.Sessions[0].SeatNATS);
  EXPECT_FALSE(down.Sessions[0].SeatNATS->Connected);
  auto pub = Publish("during");
  ASSERT_FALSE(pub);
  EXPECT_EQ(dc::Code(pub.error()), dc::kCodeUnavailable)
      << pub.error().message();
  EXPECT_EQ(pub.error().message().find(kSecret), std::string::npos);
  // The client and the daemon each name the op; the store does not again.
  std::string text = pub.error().message();
  size_t named = 0;
  for (size_t at = text.find("publish: "); at != std::string::npos;
       at = text.find("publish: ", at + 1)) {
    named++;
  }
  EXPECT_LE(named, 2u) << text;
  // A read of the stream says the link is down, not what the server
  // answered last.
  auto read = client_.StreamRead(Context(), {">", 0, 10, 0s});
  ASSERT_FALSE(read);
  EXPECT_EQ(dc::Code(read.error()), dc::kCodeUnavailable);
  EXPECT_NE(read.error().message().find("not connected"), std::string::npos)
      << read.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return Links(false) >= 1; }, 30s));
  EXPECT_NE(log_.str().find("msg=\"nats connection lost\""), std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find(kSecret), std::string::npos) << log_.str();

  ASSERT_TRUE(nats_.Start());
  ASSERT_TRUE(testkit::Eventually([&] { return Connected(); }, 60s));
  ASSERT_TRUE(testkit::Eventually([&] { return Links(true) >= 1; }, 30s));
  EXPECT_NE(log_.str().find("msg=\"nats connection back\""), std::string::npos)
      << log_.str();
  dc::Status back = Status();
  EXPECT_EQ(back.NATS.URL, plain_url_);
  EXPECT_EQ(back.LastError, "");
  ASSERT_EQ(back.Sessions.size(), 1u);
  EXPECT_TRUE(back.Sessions[0].SeatNATS->Connected);
  auto again = Publish("after");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(session.value()->Done().Fired()) << "the session outlived it";
  EXPECT_FALSE(session.value()->Close());
}

}  // namespace
}  // namespace truvel::daemon
