// One status round trip through the client next to the bare socket work it
// rests on (connect, write the request line, read the answer), against the
// same fake daemon, so that the client's own cost shows as the difference.
#include <benchmark/benchmark.h>

#include <array>

#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/client.h"
#include "kit/fake_daemon.h"

namespace {

using namespace truvel;
namespace dc = daemonclient;

testkit::FakeDaemon& fake() {
  static testkit::FakeDaemon* f = [] {
    auto* d = new testkit::FakeDaemon();
    d->On("status", testkit::Ok([](dc::Response& r) {
            r.Status = dc::Status{.Version = "v0.2.0",
                                  .Pid = 4242,
                                  .Network = "demo",
                                  .Tenant = "t"};
            for (int i = 0; i < 4; i++) {
              r.Status->Sessions.push_back(dc::SessionInfo{
                  .ID = "s" + std::to_string(i),
                  .Tenant = "t",
                  .Seat = "seat" + std::to_string(i),
                  .Env = "dev"});
            }
          }));
    return d;
  }();
  return *f;
}

void BM_ClientStatus(benchmark::State& state) {
  dc::Client c = dc::New(fake().path());
  Context bg;
  for (auto _ : state) {
    auto st = c.Status(bg);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(st->Sessions.size());
  }
}
BENCHMARK(BM_ClientStatus)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  const std::string path = fake().path();
  Context bg;
  std::array<char, 4096> buf;
  for (auto _ : state) {
    auto fd = DialUnix(bg, path, std::chrono::seconds(2));
    if (!fd) {
      state.SkipWithError(fd.error().message().c_str());
      return;
    }
    if (Error e = WriteAll(bg, fd->get(), "{\"op\":\"status\"}\n")) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    // The fake ends its answer with a line feed.
    bool done = false;
    while (!done) {
      auto n = ReadSome(bg, fd->get(), buf);
      if (!n) break;
      done = buf[*n - 1] == '\n';
    }
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
