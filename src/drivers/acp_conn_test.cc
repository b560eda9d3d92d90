#include "drivers/acp_conn.h"

#include <signal.h>

#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/wait.h"

namespace truvel::drivers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::Eventually;

// A connection over real pipes, with the test playing the agent: it reads
// what the runtime writes and writes what the agent would.
class Conn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = MakePipe();
    auto out = MakePipe();
    ASSERT_TRUE(in && out);
    ASSERT_FALSE(SetNonblock(in->write.get()));
    toAgent_ = std::move(in->read);
    inW_ = std::move(in->write);
    outR_ = std::move(out->read);
    fromAgent_ = std::move(out->write);
    conn_ =
        std::make_unique<acpConn>(inW_.get(), Logger(&logs_, Level::kDebug));
    lines_ = std::make_unique<LineReader>(toAgent_.get(), 1 << 20);
    auto [ctx, stop] = WithCancel(Context::Background());
    stopReading_ = stop;
    reader_ = std::thread([this, ctx = ctx] {
      conn_->readLoop(ctx, outR_.get(), [this](const rpcIn& m) {
        std::lock_guard<std::mutex> l(mu_);
        handled_.push_back(m);
      });
    });
  }
  void TearDown() override {
    stopReading_();
    reader_.join();
  }

  // The next line the runtime wrote.
  std::string Next() {
    auto l = lines_->ReadLine(Context::Background());
    return l ? *l : "<" + l.error().message() + ">";
  }
  // Writes as the agent.
  void Say(std::string_view text) {
    ASSERT_FALSE(WriteAll(Context::Background(), fromAgent_.get(), text));
  }
  std::vector<rpcIn> Handled() {
    std::lock_guard<std::mutex> l(mu_);
    return handled_;
  }

  StringWriter logs_;
  UniqueFd toAgent_, inW_, outR_, fromAgent_;
  std::unique_ptr<acpConn> conn_;
  std::unique_ptr<LineReader> lines_;
  CancelFunc stopReading_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<rpcIn> handled_;
};

// Decodes a string field "v" of a call's result.
acpConn::Decode Field(std::string* out) {
  return [out](const Json& j) {
    JsonReader r(j);
    r.String("v", out);
    return r.Finish();
  };
}

TEST_F(Conn, CallsAreMatchedByIdWhateverTheOrderOfReplies) {
  std::string a = "unset", b = "unset";
  Error ea, eb;
  std::thread ta([&] { ea = conn_->call(Context(), "m", nullptr, Field(&a)); });
  std::thread tb([&] { eb = conn_->call(Context(), "m", nullptr, Field(&b)); });
  std::string l1 = Next(), l2 = Next();
  // Both requests, ids 1 and 2, params written as null when absent.
  EXPECT_THAT((std::vector<std::string>{l1, l2}),
              ::testing::UnorderedElementsAre(
                  R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})",
                  R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})"));
  // A text id "1" is not the number 1; replies come in reverse order.
  Say(R"({"jsonrpc":"2.0","id":"1","result":{"v":"text id"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{"v":"two"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":{"v":"one"}})"
      "\n");
  ta.join();
  tb.join();
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  // Which thread got which id is up to the scheduler; each got its own.
  EXPECT_THAT((std::vector<std::string>{a, b}),
              ::testing::UnorderedElementsAre("one", "two"));
}

TEST_F(Conn, ResultsAndErrors) {
  struct Case {
    std::string reply;  // with %d for the id
    std::string wantErr;
    std::string wantV;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":%d,"result":null})", "", "untouched"},
      {R"({"jsonrpc":"2.0","id":%d})", "", "untouched"},
      {R"({"jsonrpc":"2.0","id":%d,"result":{"v":"x","other":1}})", "", "x"},
      {R"({"jsonrpc":"2.0","id":%d,"result":{"v":7}})",
       R"(acp m: its result: field "v": want string, got number)", "untouched"},
      {R"({"jsonrpc":"2.0","id":%d,"error":{"code":-32000,"message":"boom","data":null}})",
       "acp m: JSON-RPC error -32000: boom", "untouched"},
      {R"({"jsonrpc":"2.0","id":%d,"error":{"code":-32602,"message":"bad","data":{"k": [1, 2]}}})",
       R"(acp m: JSON-RPC error -32602: bad ({"k": [1, 2]}))", "untouched"},
      {R"({"jsonrpc":"2.0","id":%d,"error":{"code":1,"message":"long","data":")" +
           std::string(600, 'd') + R"("}})",
       "acp m: JSON-RPC error 1: long (\"" + std::string(499, 'd') + "\u2026)",
       "untouched"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    id++;
    std::string v = "untouched";
    Error err;
    std::thread t(
        [&] { err = conn_->call(Context(), "m", nullptr, Field(&v)); });
    Next();
    Say(Sprintf(c.reply, id) + "\n");
    t.join();
    EXPECT_EQ(err.message(), c.wantErr) << c.reply;
    EXPECT_EQ(v, c.wantV) << c.reply;
    if (!c.wantErr.empty() && c.wantErr.find("JSON-RPC") != std::string::npos) {
      EXPECT_NE(As<rpcError>(err), nullptr);
    }
  }
}

TEST_F(Conn, TheAgentsRequestsAndNotificationsGoToTheHandler) {
  Say("\n   \n"
      "a banner line\n"
      "{not json\n"
      R"([{"jsonrpc":"2.0","method":"batched"}])"
      "\n"
      R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{"path":"/x"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})"
      "\n"
      R"({"jsonrpc":"2.0","id":99,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"method":"note"})"
      "\n");
  ASSERT_TRUE(Eventually([&] { return Handled().size() == 3; }));
  auto h = Handled();
  EXPECT_EQ(h[0].Method, "fs/read_text_file");
  EXPECT_EQ(h[0].ID, "\"abc\"");
  EXPECT_TRUE(h[0].hasID());
  EXPECT_EQ(h[0].Params, R"({"path":"/x"})");
  EXPECT_EQ(h[1].Method, "session/update");
  EXPECT_FALSE(h[1].hasID());
  EXPECT_EQ(h[2].Method, "note");
  EXPECT_FALSE(h[2].hasID());  // a null id is no id

  // Three lines were not JSON-RPC (the banner, the broken object, the
  // batch); blank lines and the reply to an unknown id say nothing.
  std::string logs = logs_.str();
  size_t n = 0;
  for (size_t at = 0; (at = logs.find("not JSON-RPC", at)) != std::string::npos;
       at++)
    n++;
  EXPECT_EQ(n, 3u) << logs;
  EXPECT_THAT(logs, HasSubstr("line=\"a banner line\""));

  // The reply for a method that is not served.
  ASSERT_FALSE(conn_->send(methodNotFound(h[0]).ToJson()));
  EXPECT_EQ(
      Next(),
      R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: fs/read_text_file"}})");
  EXPECT_FALSE(conn_->done().Fired());
}

TEST_F(Conn, AnAgentThatGoesAwayFailsEveryCallAtOnce) {
  Error e1, e2;
  std::thread t1(
      [&] { e1 = conn_->call(Context(), "session/prompt", nullptr); });
  std::thread t2([&] { e2 = conn_->call(Context(), "initialize", nullptr); });
  Next();
  Next();
  fromAgent_.reset();
  t1.join();
  t2.join();
  EXPECT_EQ(e1.message(), "acp session/prompt: the agent closed its stdout");
  EXPECT_EQ(e2.message(), "acp initialize: the agent closed its stdout");
  EXPECT_TRUE(conn_->done().Fired());
  // Later calls fail as soon as they are sent.
  EXPECT_EQ(conn_->call(Context(), "session/new", nullptr).message(),
            "acp session/new: the agent closed its stdout");
}

TEST_F(Conn, ALineOverTheLimitEndsTheConnection) {
  Error err;
  std::thread t(
      [&] { err = conn_->call(Context(), "session/prompt", nullptr); });
  Next();
  std::thread writer([&] {
    // The runtime stops reading at the limit, so the rest of the line
    // meets a closed pipe.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    (void)WriteAll(Context(), fromAgent_.get(),
                   "{\"a\":\"" + std::string(5 << 20, 'x') + "\"}\n");
  });
  t.join();
  EXPECT_EQ(err.message(), "acp session/prompt: line too long");
  EXPECT_TRUE(Is(conn_->err(), ErrLineTooLong));
  outR_.reset();
  writer.join();
}

TEST_F(Conn, ACancelledCallReturnsItsCause) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  std::thread t(
      [&, ctx = ctx] { err = conn_->call(ctx, "session/prompt", nullptr); });
  Next();
  cancel(Error::New("turn_timeout passed"));
  t.join();
  EXPECT_EQ(err.message(), "turn_timeout passed");
  // The late reply finds no call and is dropped.
  Say(R"({"jsonrpc":"2.0","id":1,"result":{}})"
      "\n");
  Say(R"({"jsonrpc":"2.0","method":"after"})"
      "\n");
  ASSERT_TRUE(Eventually([&] { return Handled().size() == 1; }));
}

}  // namespace
}  // namespace truvel::drivers
