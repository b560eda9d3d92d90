// The control server and client over real sockets, with a scripted backend.
#include "control/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "control/socket.h"
#include "kit/fake_control.h"
#include "kit/process.h"
#include "kit/wait.h"

namespace truvel::control {
namespace {

using namespace std::chrono_literals;
using testkit::Count;
using testkit::Eventually;
using testkit::FakeBackend;
using testkit::TestControlServer;

// Gives one test a folder of its own and deletes it with whatever is in it at the end. The short
// place under /tmp also keeps the socket's name inside sun_path, which holds 108 bytes on Linux:
// /tmp/ctl-XXXXXX/run/runtime.sock is 32 characters.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ctl-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A raw connection: send lines, read what comes until the server hangs up.
struct Raw {
  UniqueFd fd;
  // EXPECT and not ASSERT, which cannot be used in a constructor. After a failed dial fd stays
  // empty, and the calls that follow fail too.
  explicit Raw(const std::string& path) {
    auto c = DialUnix(Context(), path, 2s);
    EXPECT_TRUE(c) << c.error().message();
    if (c) fd = std::move(*c);
  }
  void Send(std::string_view data) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE is the check for success
    // here and throughout these tests.
    EXPECT_FALSE(WriteAll(Context(), fd.get(), data));
  }
  // Everything until the end of the stream (or 20 seconds).
  std::string Rest() {
    // The read goes on to the end of the stream, so a test that gets its text back also knows that
    // the server hung up. The size limit, 1 << 22, is 4 MiB.
    auto all = ReadAll(Context(), fd.get(), 1 << 22, SteadyClock::now() + 20s);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : "";
  }
};

// The members are made before a test's body and destroyed after it. A server declared in the body
// is therefore gone before backend_, which has to outlive it.
class ServerTest : public ::testing::Test {
 protected:
  // The run folder is not made by the fixture: Listen creates it with mode 0700.
  std::string Path() const { return dir_.path() + "/run/runtime.sock"; }

  // Attaches with the client and returns it.
  std::unique_ptr<Client> Attached(TestControlServer& srv,
                                   const std::string& thread = "t1") {
    // ASSERT needs a function that returns void, so this helper uses EXPECT. It returns null when
    // the dial fails; after a failed Attach it still returns the client, with the failure
    // recorded.
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    auto c = Dial(Context(), Path());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    auto ev = (*c)->Attach("s", thread, "");
    EXPECT_TRUE(ev) << ev.error().message();
    return std::move(*c);
  }

  TempDir dir_;
  FakeBackend backend_;
};

TEST_F(ServerTest, BindRepliesOnceAndCloses) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto c = Dial(Context(), Path());
  ASSERT_TRUE(c) << c.error().message();
  auto ev = (*c)->Bind("s", Binding{.Thread = "conv-1",
                                    .Resume = "conv-1",
                                    .Archive = "archive-1",
                                    .ArchiveSeq = 7});
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Type, "bound");
  EXPECT_EQ(ev->Thread, "conv-1");
  EXPECT_NE(ev->At, Time{});  // stamped by the server
  // After the one reply the next read has to meet the end of the stream, not a second event and
  // not a wait.
  auto next = (*c)->Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrEOF)) << next.error().message();

  auto b = backend_.bindings();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Seat, "s");
  EXPECT_EQ(b[0].Binding.Archive, "archive-1");
  EXPECT_EQ(b[0].Binding.ArchiveSeq, 7);
  // The server logs from a task of its own, so the line may come after the reply was read; it is
  // polled for.
  EXPECT_TRUE(Eventually([&] {
    return srv.log().find(
               "msg=\"control: a thread bound\" seat=s thread=conv-1 "
               "resume_id=conv-1") != std::string::npos;
  })) << srv.log();
}

// Two requests name a seat the backend doesn't run and one has a negative archive_seq. All must
// end alike: one "error" line with fatal set, then a closed connection.
TEST_F(ServerTest, FailedBindOrAttachIsOneFatalError) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok());
  for (std::string line :
       {R"({"op":"bind","seat":"x","thread":"t"})",
        R"({"op":"attach","seat":"x"})",
        R"({"op":"bind","seat":"s","thread":"t","archive_seq":-1})"}) {
    Raw r(Path());
    r.Send(line + "\n");
    std::string got = r.Rest();
    // Cuts the text at the first line feed. Without one, find gives npos and the whole text goes
    // to the decoder, whose failure then prints it.
    auto ev = DecodeEvent(got.substr(0, got.find('\n')));
    ASSERT_TRUE(ev) << got;
    EXPECT_EQ(ev->Type, "error");
    EXPECT_TRUE(ev->Fatal);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  }
  // The client surfaces the runtime's own text.
  auto c = Dial(Context(), Path());
  ASSERT_TRUE(c);
  auto ev = (*c)->Attach("x", "", "");
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(),
            "no seat \"x\" runs in this runtime (it runs: s)");
}

TEST_F(ServerTest, FirstLineRules) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    std::string send;
    bool answered;  // a fatal "error" line, else nothing at all
  };
  // The first four are whole lines and get an answer, even the well-formed prompt, which has no
  // attachment to go to yet. The last two never give the server a line it can take, so it closes
  // without a word.
  Case cases[] = {
      {"prompt first",
       R"({"op":"prompt","text":"hi"})"
       "\n",
       true},
      {"not JSON", "hello\n", true},
      {"unknown op",
       R"({"op":"ping"})"
       "\n",
       true},
      {"wrong type",
       R"({"op":"attach","seat":5})"
       "\n",
       true},
      {"hang-up before a line", "", false},
      {"line over 1 MiB", std::string(kMaxLine + 10, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    Raw r(Path());
    r.Send(c.send);
    // Ends only the sending side. The server sees the end of the input, while this side can still
    // read whatever it might answer.
    if (c.send.empty()) ::shutdown(r.fd.get(), SHUT_WR);
    std::string got = r.Rest();
    if (!c.answered) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    auto ev = DecodeEvent(got.substr(0, got.find('\n')));
    ASSERT_TRUE(ev) << c.name << ": " << got;
    EXPECT_EQ(ev->Type, "error") << c.name;
    // The text is the same whether the line was no JSON, had a field of the wrong type or asked
    // for another op.
    EXPECT_EQ(ev->Error, "the first request must be attach or bind") << c.name;
    EXPECT_TRUE(ev->Fatal) << c.name;
  }
}

TEST_F(ServerTest, SilentClientIsClosedWithoutAWord) {
  // A limit of 50ms for the first line keeps the test from waiting out the usual ten seconds.
  TestControlServer srv(Path(), &backend_, true, 50ms);
  ASSERT_TRUE(srv.ok());
  Raw r(Path());
  r.Send(R"({"op":"attach")");  // no line feed, ever
  EXPECT_EQ(r.Rest(), "");
  // The request never became a whole line, so it must not have reached the backend, although its
  // JSON was complete.
  EXPECT_TRUE(backend_.subs().empty());
}

TEST_F(ServerTest, AttachedRequests) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Raw r(Path());
  LineReader lines(r.fd.get(), kMaxLine);
  // Reads one event. On a failure it returns an empty Event, so the comparison at the caller fails
  // as well and names the case.
  auto next = [&]() -> Event {
    auto line = lines.ReadLine(Context(), SteadyClock::now() + 20s);
    EXPECT_TRUE(line) << line.error().message();
    if (!line) return {};
    auto ev = DecodeEvent(*line);
    EXPECT_TRUE(ev) << *line;
    return ev ? *ev : Event{};
  };
  r.Send(R"({"op":"attach","seat":"s","thread":"t1"})"
         "\n");
  Event hello = next();
  EXPECT_EQ(hello.Type, "attached");
  EXPECT_EQ(hello.Thread, "t1");
  // No polling is needed: the "attached" reply comes out of the backend's Attach together with the
  // subscription, so once it is read the subscription exists.
  ASSERT_EQ(backend_.subs().size(), 1u);
  auto sub = backend_.subs()[0];

  // One request and the single event that must answer it. Each case is sent after the answer to
  // the one before was read, so an answer can't be taken for another's.
  struct Case {
    std::string line;
    Event want;  // time aside
  };
  // "re" names the request when its op is one of those served. It is missing for an unknown op and
  // for a line that doesn't decode: a text of 7 spoils the whole line, so even its "prompt" is
  // lost. None of the errors is fatal, and the next case relies on the connection still being
  // open.
  Case cases[] = {
      {R"({"op":"prompt","text":"hello"})", Event{.Type = "turn.queued",
                                                  .Seat = "s",
                                                  .Thread = "t1",
                                                  .Turn = "local-1",
                                                  .Session = "open",
                                                  .Re = "prompt"}},
      {R"({"op":"prompt","text":"  "})",
       Event{.Type = "error", .Error = "prompt: no text", .Re = "prompt"}},
      {R"({"op":"permit","id":"perm-3","option":"allow_once"})",
       Event{.Type = "notice",
             .Text = "permission perm-3: allow_once",
             .ID = "perm-3",
             .Re = "permit"}},
      {R"({"op":"permit","id":"perm-4"})",
       Event{.Type = "error",
             .Error = "permit: an option is required",
             .ID = "perm-4",
             .Re = "permit"}},
      {R"({"op":"ping"})",
       Event{.Type = "error",
             .Error = "op \"ping\": prompt, permit or detach"}},
      {R"({"op":"attach","seat":"s"})",
       Event{.Type = "error",
             .Error = "op \"attach\": prompt, permit or detach"}},
      {R"({"op":)",
       Event{.Type = "error", .Error = "a request that is not JSON"}},
      {R"({"op":"prompt","text":7})",
       Event{.Type = "error", .Error = "a request that is not JSON"}},
  };
  for (const auto& c : cases) {
    r.Send(c.line + "\n");
    Event got = next();
    // The time differs from run to run, so it is only checked to be set and then zeroed. Comparing
    // the encoded lines afterwards covers the other encoded fields in one step.
    EXPECT_NE(got.At, Time{}) << c.line;
    got.At = Time{};
    EXPECT_EQ(EncodeLine(got), EncodeLine(c.want)) << c.line;
  }
  // Of three prompts sent only "hello" is on record: the blank one was refused and the numeric one
  // never decoded. In the same way the permit without an option is not counted below.
  EXPECT_EQ(sub->prompts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(sub->permits().size(), 1u);

  // The seat's events reach the client in order, their own times kept.
  for (int i = 0; i < 3; i++) {
    // These events bring times of their own, 1000 to 1002. The server stamps an event only when
    // its time is zero, so they must arrive unchanged.
    sub->Publish(Event{.Type = "chunk",
                       .At = FromUnix(1000 + i),
                       .Seat = "s",
                       .Text = std::to_string(i)});
  }
  for (int i = 0; i < 3; i++) {
    Event ev = next();
    EXPECT_EQ(ev.Type, "chunk");
    EXPECT_EQ(ev.Text, std::to_string(i));
    EXPECT_EQ(ev.At, FromUnix(1000 + i));
  }

  r.Send(R"({"op":"detach"})"
         "\n");
  // A detach gets no reply: nothing but the end of the stream follows.
  EXPECT_EQ(r.Rest(), "");
  EXPECT_TRUE(Eventually([&] { return sub->closed(); }));
  EXPECT_TRUE(Eventually([&] {
    return srv.log().find(
               "msg=\"control: a client detached\" seat=s "
               "thread=t1") != std::string::npos;
  })) << srv.log();
  EXPECT_NE(srv.log().find("msg=\"control: a client attached\" seat=s "
                           "thread=t1"),
            std::string::npos);
}

// Goes through four endings on one server: by the seat, by the client, by a line that is too long
// and by the server. The last has to stay last, since a closed server serves no further
// connection.
TEST_F(ServerTest, AttachmentEnds) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();

  // The seat detaches the client: its fatal error, then the end.
  auto c = Dial(Context(), Path());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Attach("s", "", ""));
  // The clients attach one after another and Attach returns after the reply, so the newest
  // subscription is the one of this client.
  auto sub = backend_.subs().back();
  sub->End("the seat closed");
  auto ev = (*c)->Next();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Error, "the seat closed");
  EXPECT_TRUE(ev->Fatal);
  auto end = (*c)->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().message();

  // The client hangs up: the subscription is closed.
  auto c2 = Dial(Context(), Path());
  ASSERT_TRUE(c2);
  ASSERT_TRUE((*c2)->Attach("s", "", ""));
  auto sub2 = backend_.subs().back();
  ASSERT_FALSE((*c2)->Close());
  EXPECT_TRUE(Eventually([&] { return sub2->closed(); }));

  // A later line too long for the reader ends the attachment with a word.
  Raw r(Path());
  // Both lines go out in one write. The "attached" reply is therefore in the text too, and the
  // error is searched for instead of compared with the whole.
  r.Send(R"({"op":"attach","seat":"s"})"
         "\n" +
         std::string(kMaxLine + 1, 'x') + "\n");
  std::string got = r.Rest();
  EXPECT_NE(got.find(R"("error":"the connection: line too long","fatal":true)"),
            std::string::npos)
      << got;

  // The server closes under an attached client.
  auto c3 = Dial(Context(), Path());
  ASSERT_TRUE(c3);
  ASSERT_TRUE((*c3)->Attach("s", "", ""));
  auto sub3 = backend_.subs().back();
  srv.server().Close();
  auto gone = (*c3)->Next();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrEOF)) << gone.error().message();
  // Close waits for the connection tasks, so the subscription is closed by the time it returns and
  // no polling is needed.
  EXPECT_TRUE(sub3->closed());
  srv.Stop();
  // Serve ending because its listener was closed counts as a normal end, without an error.
  EXPECT_FALSE(srv.serveError());
  // The socket file went with the listener.
  auto li = Lstat(Path());
  ASSERT_FALSE(li);
  EXPECT_TRUE(IsNotExist(li.error()));
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  constexpr int kClients = 8, kEvents = 50;
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < kClients; i++) {
    // i is captured by value because the loop changes it while the thread runs. An ASSERT that
    // fails in here leaves just this lambda, which is why done counts the clients that got to the
    // end.
    clients.emplace_back([&, i] {
      auto c = Dial(Context(), Path());
      ASSERT_TRUE(c) << c.error().message();
      auto ev = (*c)->Attach("s", "t" + std::to_string(i), "");
      ASSERT_TRUE(ev) << ev.error().message();
      // Prompts from this side while events come from the seat's side.
      for (int k = 0; k < 5; k++) ASSERT_FALSE((*c)->Prompt("p"));
      int chunks = 0, queued = 0;
      // Replies and chunks may mix in any order, so both are counted and the loop ends when 50
      // chunks and 5 "turn.queued" events are in.
      while (chunks < kEvents || queued < 5) {
        auto e = (*c)->Next();
        ASSERT_TRUE(e) << e.error().message();
        if (e->Type == "chunk") {
          // The chunks must come without a gap, a repeat or a swap: the third one read has to say
          // "2".
          EXPECT_EQ(e->Text, std::to_string(chunks));
          chunks++;
        } else if (e->Type == "turn.queued") {
          queued++;
        }
      }
      done++;
    });
  }
  // Publishing waits for all eight subscriptions. A client that attached later would miss chunk 0
  // and fail its count.
  ASSERT_TRUE(Eventually([&] { return backend_.subs().size() == kClients; }));
  for (int n = 0; n < kEvents; n++) {
    for (auto& sub : backend_.subs()) {
      ASSERT_TRUE(
          sub->Publish(Event{.Type = "chunk", .Text = std::to_string(n)}));
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients);
  srv.server().Close();
  for (auto& sub : backend_.subs()) EXPECT_TRUE(sub->closed());
}

}  // namespace
}  // namespace truvel::control

namespace truvel::control {
namespace {

// A free descriptor below the soft limit: none is left once this runs.
class NoDescriptors {
 public:
  // Lowers the soft limit to what is open now and fills the gaps below it. The hard limit stays,
  // so Free can raise the soft one again without privileges.
  NoDescriptors() {
    getrlimit(RLIMIT_NOFILE, &was_);
    int top = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      top = std::max(top, std::stoi(e.path().filename().string()));
    }
    rlimit low = was_;
    // The limit is one above the highest number allowed. With 9 as the highest open descriptor it
    // becomes 10, so 0 to 9 remain usable and no number above them can be handed out.
    low.rlim_cur = rlim_t(top) + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      // dup takes the lowest free number, so the loop closes every gap, including the one left by
      // the directory listing itself, until dup fails. Descriptor 0 has to be open, or the first
      // call fails and nothing is filled.
      int fd = ::dup(0);
      if (fd < 0) break;
      fill_.emplace_back(fd);
    }
  }
  ~NoDescriptors() { Free(); }
  // Can be called before the destructor runs: a second call finds nothing to close and sets the
  // same limit again.
  void Free() {
    fill_.clear();
    setrlimit(RLIMIT_NOFILE, &was_);
  }

 private:
  rlimit was_{};
  std::vector<UniqueFd> fill_;
};

TEST_F(ServerTest, OutOfDescriptorsTheServerPausesAndGoesOn) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's own check of an object's type reads memory through a pipe, so
  // with no descriptor left it reports every virtual call as bad.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // The client's socket is made while there is room; the server's end of
  // the connection needs one more.
  UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(raw);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed addr supplies the terminator.
  std::strncpy(addr.sun_path, Path().c_str(), sizeof addr.sun_path - 1);
  {
    NoDescriptors none;
    // The connect succeeds although nobody can accept: the kernel puts a Unix connection in the
    // listener's backlog without needing a new descriptor on this side.
    ASSERT_EQ(
        ::connect(raw.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
        0);
    // The shortage has to last until the server has met it. Leaving the block earlier could give
    // the descriptors back before a single accept failed.
    ASSERT_TRUE(Eventually([&] {
      return Count(srv.log(), "cannot accept connections for now") > 0;
    })) << srv.log();
  }
  // Descriptors given back: the connection waiting meanwhile is served.
  ASSERT_FALSE(WriteAll(Context(), raw.get(),
                        R"({"op":"attach","seat":"s"})"
                        "\n"));
  LineReader lines(raw.get(), kMaxLine);
  auto line = lines.ReadLine(Context(), SteadyClock::now() + 20s);
  ASSERT_TRUE(line) << line.error().message() << srv.log();
  auto ev = DecodeEvent(*line);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "attached");
  // Said once for the whole spell, and that it is over.
  EXPECT_EQ(Count(srv.log(), "cannot accept connections for now"), 1u)
      << srv.log();
  EXPECT_EQ(Count(srv.log(), "accepting connections again"), 1u);
  srv.Stop();
  EXPECT_FALSE(srv.serveError());
}

TEST_F(ServerTest, ARefusedThreadFailsThatConnectionOnly) {
  TestControlServer srv(Path(), &backend_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  {
    // A stack no machine has: the system refuses every new thread.
    pthread_attr_t huge, was;
    ASSERT_EQ(pthread_getattr_default_np(&was), 0);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 46);
    // The default holds for the whole process, so until it is restored each thread started with
    // default attributes is refused, the server's connection tasks among them. 1 << 46 bytes are
    // 64 TiB.
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    Raw r(Path());
    // Nothing was sent: the refusal must come without waiting for a first line.
    std::string got = r.Rest();
    // Restored before the first ASSERT on the reply, because a failed ASSERT leaves the test at
    // once and the huge default would then hit later tests.
    pthread_setattr_default_np(&was);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&was);
    auto ev = DecodeEvent(got.substr(0, got.find('\n')));
    ASSERT_TRUE(ev) << got;
    EXPECT_TRUE(ev->Fatal);
    // Only the beginning is compared, since what follows "start thread: " is the reason for the
    // failed start.
    EXPECT_THAT(ev->Error, ::testing::StartsWith(
                               "the runtime cannot serve this connection now: "
                               "start thread: "));
  }
  // The server goes on.
  auto c = Attached(srv);
  ASSERT_TRUE(c);
  EXPECT_EQ(Count(srv.log(), "control: a connection refused: no thread for it"),
            1u);
}

TEST_F(ServerTest, AnAttachThatGetsNoReplyEndsWithAClearError) {
  // Listening, and never accepting: connections wait in the backlog.
  auto ln = Listen(Path());
  ASSERT_TRUE(ln) << ln.error().message();
  auto c = Dial(Context(), Path());
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetReplyTimeout(100ms);
  auto ev = (*c)->Attach("s", "", "");
  ASSERT_FALSE(ev);
  // The 100ms in the text is the reply timeout set above, so the two have to change together.
  EXPECT_EQ(ev.error().message(),
            "no answer to attach from the runtime within 100ms (its control "
            "socket took the connection but nothing served it)");
}

}  // namespace
}  // namespace truvel::control
