// One status round trip through the client next to the bare socket work it
// rests on (connect, write the request line, read the answer), against the
// same fake daemon, so that the client's own cost shows as the difference;
// and the decoding of a status answer listing 1,000 held sessions on its
// own, the client's share of a status call on a busy daemon: by the
// general decoder (a JSON tree) and as the client reads it (without one).
#include <benchmark/benchmark.h>

#include <array>

#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/client.h"
#include "daemonclient/status_decode.h"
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
              r.Status->Sessions.push_back(
                  dc::SessionInfo{.ID = "s" + std::to_string(i),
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

// A status answer as the daemon writes it with `n` seat sessions held.
std::string bigStatusAnswer(int n) {
  dc::Response r;
  r.OK = true;
  r.Status = dc::Status{.Version = "v0.2.0",
                        .Pid = 4242,
                        .Network = "demo",
                        .Tenant = "t",
                        .NATS = {.URL = "embedded", .Connected = true}};
  for (int i = 0; i < n; i++) {
    std::string seat = "seat" + std::to_string(i);
    r.Status->Sessions.push_back(dc::SessionInfo{
        .ID = "ses_" + std::to_string(1000000 + i) + "a1b2c3d4e5f6",
        .Scope = "seat",
        .Tenant = "t",
        .Name = "bench/" + seat,
        .Pid = 100000 + i,
        .SPIFFEID = "spiffe://truvel.local/seat/" + seat,
        .Socket = "/tmp/tvl.Ab12Cd/run/sessions/" + seat + ".sock",
        .Started = FromUnixNano(int64_t(1767225600) * 1000000000 +
                                int64_t(i) * 123456789),
        .Seat = seat,
        .Env = "dev",
        .Inbox = "seats.dev." + seat + ".inbox",
        .SeatNATS = dc::NATSInfo{.URL = "embedded", .Connected = true}});
  }
  return dc::Marshal(r);
}

void BM_DecodeStatus1000(benchmark::State& state) {
  const std::string text = bigStatusAnswer(1000);
  for (auto _ : state) {
    auto resp = dc::Unmarshal<dc::Response>(text);
    if (!resp || !resp->Status) {
      state.SkipWithError("status answer did not decode");
      return;
    }
    benchmark::DoNotOptimize(resp->Status->Sessions.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["answer_bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeStatus1000)->Unit(benchmark::kMillisecond);

// The same answer as the client reads a status now: without a JSON tree.
void BM_DecodeStatus1000Plain(benchmark::State& state) {
  const std::string text = bigStatusAnswer(1000);
  for (auto _ : state) {
    auto resp = dc::DecodeStatusAnswer(text);
    if (!resp || !resp->Status) {
      state.SkipWithError("status answer not taken");
      return;
    }
    benchmark::DoNotOptimize(resp->Status->Sessions.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["answer_bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeStatus1000Plain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
