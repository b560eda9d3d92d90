// A seat's events fanned out to 1, 10 and 100 attached clients: each
// event published by the seat's hub reaches every client through its queue,
// the control server's pump and a real Unix socket, and is read and parsed
// by a client. Beside it, the floor: the same event line written straight
// to as many Unix sockets, read and parsed the same way.
//
// items_per_second counts published events; the deliveries counter counts
// events received by clients (events times clients) per second. The
// publisher keeps at most kWindow events ahead of the slowest client, so
// no client is ever detached for falling behind.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "control/protocol.h"
#include "control/server.h"
#include "control/socket.h"
#include "platform/launcher.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"
#include "supervisor/testing/fake_daemon.h"

using namespace truvel;
using namespace std::chrono_literals;

namespace {

// Deliveries per iteration: events times clients.
constexpr int64_t kDeliveries = 20000;
constexpr int64_t kWindow = 2048;  // well below a client's 4096

// A chunk as an agent streams it: about a line of answer text.
control::Event chunk() {
  return control::Event{
      .Type = "chunk",
      .Thread = "local",
      .Turn = "local-1",
      .Text =
          "the quick brown fox jumps over the lazy dog, and then "
          "the answer goes on for a while longer."};
}

class countingReaders {
 public:
  ~countingReaders() { join(); }
  std::atomic<int64_t>& add() { return counts_.emplace_back(0); }
  int64_t min() const {
    int64_t m = INT64_MAX;
    for (auto& c : counts_) m = std::min<int64_t>(m, c.load());
    return m;
  }
  void start(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::deque<std::atomic<int64_t>> counts_;
  std::vector<std::thread> threads_;
};

// Serves attachments to one seat.
class seatBackend : public control::Backend {
 public:
  explicit seatBackend(supervisor::seat* s) : s_(s) {}
  Result<control::Attachment> Attach(const std::string&,
                                     const std::string& thread,
                                     const std::string& resume) override {
    return s_->attach(thread, resume);
  }
  Result<control::Event> Bind(const std::string&,
                              const control::Binding& b) override {
    return s_->bind(b);
  }

 private:
  supervisor::seat* s_;
};

void BM_HubFanOut(benchmark::State& state) {
  const int n = int(state.range(0));
  const int64_t events = kDeliveries / n;
  char tmpl[] = "/tmp/hub-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  supervisor::Options o;
  o.Daemon = std::make_shared<supervisor::testing::FakeDaemon>();
  o.Launcher = platform::NewLauncher(Logger());
  o.StateDir = dir + "/state";
  o.Log = Logger();
  // The driver is never asked for a turn: any will do.
  struct idle : drivers::Driver {
    std::string Kind() const override { return "exec"; }
    Result<drivers::Result> Turn(const Context&, drivers::Turn) override {
      return drivers::Result{};
    }
  };
  o.NewDriver = [](const config::Manifest&, std::shared_ptr<platform::Launcher>,
                   Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    return std::make_shared<idle>();
  };
  auto sup = supervisor::New(o);
  config::Manifest m;
  m.Version = 1;
  m.Seat = "ops";
  m.Scope = "team";
  m.Driver.Kind = "exec";
  m.Workspace = "/tmp";
  auto made = supervisor::seat::newSeat(sup->get(), m);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  std::unique_ptr<supervisor::seat> st = std::move(*made);

  seatBackend backend(st.get());
  const std::string path = dir + "/ctl/runtime.sock";
  auto lis = control::Listen(path);
  if (!lis) {
    state.SkipWithError(lis.error().message().c_str());
    return;
  }
  control::Server srv(&backend, Logger());
  std::thread serving([&] { (void)srv.Serve(**lis); });

  countingReaders readers;
  std::vector<std::unique_ptr<control::Client>> clients;
  for (int i = 0; i < n; i++) {
    auto c = control::Dial(Context(), path);
    if (!c || !(*c)->Attach("ops", "", "")) {
      state.SkipWithError("attach failed");
      break;
    }
    control::Client* raw = c->get();
    clients.push_back(std::move(*c));
    std::atomic<int64_t>& count = readers.add();
    readers.start([raw, &count] {
      while (raw->Next()) count.fetch_add(1, std::memory_order_relaxed);
    });
  }

  int64_t sent = 0;
  const control::Event e = chunk();
  for (auto _ : state) {
    for (int64_t i = 0; i < events; i++) {
      if ((i & 255) == 0) {
        while (sent - readers.min() > kWindow) std::this_thread::yield();
      }
      st->hub_.publish(e);
      sent++;
    }
    while (readers.min() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["deliveries"] = benchmark::Counter(
      double(state.iterations() * events * n), benchmark::Counter::kIsRate);
  state.counters["detached"] = double(n - int(st->hub_.attached()));

  for (auto& c : clients) c->Abort();
  readers.join();
  lis.value()->Close();
  serving.join();
  srv.Close();
  st->close();
  st.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HubFanOut)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Memory of the hub with n clients that read nothing (a paused pager each)
// beside one that reads everything: 150 events of 900 KB, each published
// once the reader has the one before. The counters: the growth of the
// process's resident memory at its highest while publishing (MiB), and the
// slow clients detached by the end. An event is encoded once for every
// client and an outbox holds a bounded number of bytes, so the growth
// stays flat in n; n = 0 is the same work with nobody slow.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_HubSlowClientsMemory(benchmark::State& state) {
  const int n = int(state.range(0));
  constexpr int kEvents = 150;
  char tmpl[] = "/tmp/hub-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  supervisor::Options o;
  o.Daemon = std::make_shared<supervisor::testing::FakeDaemon>();
  o.Launcher = platform::NewLauncher(Logger());
  o.StateDir = dir + "/state";
  o.Log = Logger();
  struct idle : drivers::Driver {
    std::string Kind() const override { return "exec"; }
    Result<drivers::Result> Turn(const Context&, drivers::Turn) override {
      return drivers::Result{};
    }
  };
  o.NewDriver = [](const config::Manifest&, std::shared_ptr<platform::Launcher>,
                   Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    return std::make_shared<idle>();
  };
  auto sup = supervisor::New(o);
  config::Manifest m;
  m.Version = 1;
  m.Seat = "ops";
  m.Scope = "team";
  m.Driver.Kind = "exec";
  m.Workspace = "/tmp";
  auto made = supervisor::seat::newSeat(sup->get(), m);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  std::unique_ptr<supervisor::seat> st = std::move(*made);
  seatBackend backend(st.get());
  const std::string path = dir + "/ctl/runtime.sock";
  auto lis = control::Listen(path);
  if (!lis) {
    state.SkipWithError(lis.error().message().c_str());
    return;
  }
  control::Server srv(&backend, Logger());
  std::thread serving([&] { (void)srv.Serve(**lis); });

  auto fast = control::Dial(Context(), path);
  if (!fast || !(*fast)->Attach("ops", "", "")) {
    state.SkipWithError("attach failed");
    return;
  }
  std::atomic<int64_t> got{0};
  std::thread reader([c = fast->get(), &got] {
    while (auto e = c->Next()) {
      if (e->Type == "turn.started") got.fetch_add(1);
    }
  });
  std::vector<UniqueFd> slow;
  for (int i = 0; i < n; i++) {
    auto fd = DialUnix(Context(), path, 2s);
    if (!fd || WriteAll(Context(), fd->get(),
                        R"({"op":"attach","seat":"ops"})"
                        "\n")) {
      state.SkipWithError("slow attach failed");
      return;
    }
    slow.push_back(std::move(*fd));
  }
  while (st->hub_.attached() < size_t(n + 1)) std::this_thread::yield();

  const control::Event e{.Type = "turn.started",
                         .Thread = "local",
                         .Turn = "local-1",
                         .Source = "local",
                         .Text = std::string(900'000, 'p')};
  long base = residentKiB(), peak = base;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; i++) {
      st->hub_.publish(e);
      while (got.load() <= i) std::this_thread::yield();
      peak = std::max(peak, residentKiB());
    }
  }
  state.counters["rss_growth_mib"] = double(peak - base) / 1024;
  state.counters["detached"] = double(n + 1 - int(st->hub_.attached()));

  (*fast)->Abort();
  reader.join();
  slow.clear();
  lis.value()->Close();
  serving.join();
  srv.Close();
  st->close();
  st.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HubSlowClientsMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(10)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: the event's line written to n Unix sockets in turn.
void BM_RawSocketWrite(benchmark::State& state) {
  const int n = int(state.range(0));
  const int64_t events = kDeliveries / n;
  countingReaders readers;
  std::vector<UniqueFd> writers, ends;
  for (int i = 0; i < n; i++) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    writers.emplace_back(fds[0]);
    ends.emplace_back(fds[1]);
    std::atomic<int64_t>& count = readers.add();
    int rfd = fds[1];
    readers.start([rfd, &count] {
      LineReader lines(rfd, control::kMaxLine, control::kReadBuffer);
      for (;;) {
        auto l = lines.ReadLine(Context());
        if (!l) return;
        if (control::DecodeEvent(*l)) {
          count.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  control::Event e = chunk();
  e.Seat = "ops";
  e.At = SystemClock().Now();
  const std::string line = control::EncodeLine(e);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < events; i++) {
      for (auto& w : writers) (void)WriteAll(Context(), w.get(), line);
      sent++;
    }
    while (readers.min() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["deliveries"] = benchmark::Counter(
      double(state.iterations() * events * n), benchmark::Counter::kIsRate);
  writers.clear();  // the readers see the end of their streams
  readers.join();
}
BENCHMARK(BM_RawSocketWrite)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
