// The real runtime's control socket under big and slow clients: an inbox
// text larger than a client's line reaches every attached client cut; slow
// clients cost one copy of each event, not one each; and attach with an
// output nobody reads still ends on Ctrl+C.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/io.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "control/fit.h"
#include "control/server.h"
#include "message_stack.h"

namespace truvel::e2e {
namespace {

class AttachBig : public Stack {
 public:
  // Reads events until one satisfies `want`; false at the end of the
  // stream or on a fatal error.
  template <class F>
  static bool Until(control::Client& c, F want, control::Event* got = nullptr) {
    for (;;) {
      auto e = c.Next();
      if (!e) {
        ADD_FAILURE() << e.error().message();
        return false;
      }
      if (e->Type == "error" && e->Fatal) {
        ADD_FAILURE() << "detached: " << e->Error;
        return false;
      }
      if (want(*e)) {
        if (got) *got = *e;
        return true;
      }
    }
  }
  // The most memory the runtime has held (VmHWM), in KiB.
  long PeakKiB() const {
    std::ifstream in("/proc/" + std::to_string(runtime->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }
};

TEST_F(AttachBig, AnInboxTextPastTheLineLimitReachesEveryClientCut) {
  StartDaemon();
  Seat("ops", "answer.sh");
  StartRuntime({.control = true});
  auto a = AttachOpen("ops"), b = AttachOpen("ops");
  ASSERT_TRUE(a && b);
  std::string text;
  while (text.size() < 1'500'000) text += "line of the message, é and 日本\n";
  Publish("ops", "m-big", text);
  for (auto* c : {a.get(), b.get()}) {
    control::Event started, fin;
    ASSERT_TRUE(Until(
        *c,
        [](auto& e) { return e.Type == "turn.started" && e.Turn == "m-big"; },
        &started));
    size_t nl = started.Text.rfind("\n… (");
    ASSERT_NE(nl, std::string::npos);
    std::string kept = started.Text.substr(0, nl);
    EXPECT_GT(kept.size(), 900'000u);
    EXPECT_EQ(kept, text.substr(0, kept.size()));
    EXPECT_EQ(started.Text.substr(nl),
              control::LeftOutNotice(text.size() - kept.size()));
    // Still attached: the turn's end comes too.
    ASSERT_TRUE(Until(
        *c,
        [](auto& e) { return e.Type == "turn.finished" && e.Turn == "m-big"; },
        &fin));
    EXPECT_EQ(fin.Text, "answer to m-big");
  }
  ASSERT_TRUE(testkit::Eventually([&] { return Answers("ops").size() == 1; }));
  EXPECT_EQ(StopRuntime(), 0);
}

// Runs `prompts` prompts of `size` bytes one after the other from a client
// that reads everything, with `slow` clients attached that read nothing;
// the runtime's peak memory in KiB.
long PeakWith(AttachBig& t, int slow, int prompts, size_t size,
              std::vector<std::string>* lastWords) {
  t.StartRuntime({.control = true, .debug = false});
  auto c = t.AttachOpen("ops");
  if (!c) return -1;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < slow; i++) {
    auto fd = DialUnix(Context(), t.ControlSocket(), 2s);
    EXPECT_TRUE(fd);
    EXPECT_FALSE(WriteAll(Context(), fd->get(),
                          R"({"op":"attach","seat":"ops"})"
                          "\n"));
    idle.push_back(std::move(*fd));
  }
  const auto attached = SteadyClock::now();
  const std::string text(size, 'p');
  for (int i = 0; i < prompts; i++) {
    EXPECT_FALSE(c->Prompt(text));
    control::Event fin;
    if (!t.Until(
            *c, [](auto& e) { return e.Type == "turn.finished"; }, &fin)) {
      return -1;
    }
    EXPECT_EQ(fin.Error, "");
  }
  long peak = t.PeakKiB();
  // A client that read nothing for longer than a write may wait was cut
  // off by the server's write deadline, maybe inside a line (a slow build
  // gets there); one that was not is told last that it fell behind.
  const bool cutOff =
      SteadyClock::now() - attached > control::kWriteTimeout - 1s;
  for (auto& fd : idle) {
    auto all = ReadAll(Context(), fd.get(), 1 << 30, SteadyClock::now() + 60s);
    EXPECT_TRUE(all) << all.error().message();
    std::string rest = all ? *all : "";
    size_t last = rest.rfind('\n', rest.size() - 2);
    auto e =
        control::DecodeEvent(rest.substr(last + 1, rest.size() - last - 2));
    if (!e && cutOff) continue;
    lastWords->push_back(e ? e->Error : "(not an event)");
  }
  c.reset();
  EXPECT_EQ(t.StopRuntime(), 0);
  return peak;
}

TEST_F(AttachBig, SlowClientsCostOneCopyOfEachEvent) {
  StartDaemon();
  Seat("ops", "answer.sh");
  std::vector<std::string> words;
  // The sanitizer builds take fewer prompts: every one is copied and
  // checked many times over there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPrompts = 30;
#else
  constexpr int kPrompts = 150;
#endif
  long alone = PeakWith(*this, 0, kPrompts, 900'000, &words);
  long slow = PeakWith(*this, 3, kPrompts, 900'000, &words);
  ASSERT_GT(alone, 0);
  ASSERT_GT(slow, 0);
  RecordProperty("peak_kib_alone", int(alone));
  RecordProperty("peak_kib_slow", int(slow));
  EXPECT_LE(slow, 2 * alone)
      << "alone " << alone << " KiB, with 3 slow " << slow << " KiB";
  ASSERT_LE(words.size(), 3u);
  for (const auto& w : words) {
    EXPECT_EQ(w,
              "this client fell too far behind the seat's events: detached "
              "(the seat runs on)");
  }
}

TEST_F(AttachBig, AttachWithAnOutputNobodyReadsEndsOnInterrupt) {
  StartDaemon();
  Seat("ops", "answer.sh");
  StartRuntime({.control = true});
  auto watch = AttachOpen("ops");
  ASSERT_TRUE(watch);
  // Standard output a pipe that is never read; the prompt's event alone is
  // more than the pipe holds.
  const std::string fifo = dir + "/out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::ofstream(dir + "/prompt") << std::string(300'000, 'q') << "\n";
  testkit::Process attach("/bin/sh",
                          {"-c", "exec " + testkit::Binary("truvel-runtime") +
                                     " attach ops --json --control-socket " +
                                     ControlSocket() + " < " + dir + "/prompt"},
                          fifo, dir + "/attach.err", Env());
  ASSERT_TRUE(attach.ok());
  // The turn ran and ended while attach sits in its first big write.
  ASSERT_TRUE(Until(*watch, [](auto& e) {
    return e.Type == "turn.finished" && e.Source == "local";
  }));
  attach.Signal(SIGINT);
  EXPECT_EQ(attach.Wait(60s), 0) << testkit::FileText(dir + "/attach.err");
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
