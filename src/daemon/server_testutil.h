// The daemon's protocol over its real socket, for the server tests: a
// connection that sends a line and reads answers, and a fixture running a
// real Server on a store of the test's own (SQLite unless the test names
// another backend) with helpers for the common requests.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemon/server.h"
#include "daemon/store_testutil.h"
#include "daemonclient/client.h"
#include "daemonclient/names.h"
#include "kit/wait.h"

namespace truvel::daemon::testing {

using namespace std::chrono_literals;
namespace dc = daemonclient;
using dc::Json;
using testkit::Eventually;

// A connection that sends one line and reads answer lines.
class Conn {
 public:
  explicit Conn(const std::string& socket) {
    auto fd = DialUnix(Context(), socket, 5s);
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    reader_ = std::make_unique<LineReader>(fd_.get(), 64 << 20);
  }
  void Send(const std::string& line) {
    ASSERT_FALSE(WriteAll(Context(), fd_.get(), line + "\n"));
  }
  Json Read(Duration limit = 30s) {
    auto l = reader_->ReadLine(Context(), SteadyClock::now() + limit);
    if (!l) return Json{{"read_error", l.error().message()}};
    auto j = dc::wire::Parse(*l);
    EXPECT_TRUE(j) << *l;
    return j ? *j : Json();
  }
  // Whether the daemon closed the connection (without answering).
  bool Closed(Duration limit = 20s) {
    auto l = reader_->ReadLine(Context(), SteadyClock::now() + limit);
    return !l && Is(l.error(), ErrEOF);
  }
  void SendRaw(const std::string& text) {
    ASSERT_FALSE(WriteAll(Context(), fd_.get(), text));
  }
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::unique_ptr<LineReader> reader_;
};

// `Base` is ::testing::Test, or a TestWithParam whose suite names the
// backend by overriding Backend().
template <class Base>
class DaemonFixture : public Base {
 protected:
  void SetUp() override {
    backend_ = MakeBackend(Backend());
    if (std::string why = backend_->Missing(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(backend_->Start());
    char tmpl[] = "/tmp/tvd.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/run/d.sock";
    StartDaemon();
  }
  void TearDown() override {
    StopDaemon();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  virtual std::string Backend() const { return "Sqlite"; }

  // A daemon on the test's stores, as it finds them (the data of the
  // daemons before it stays).
  void StartDaemon(Duration ack_wait = 5min, bool archive = true) {
    auto m = backend_->OpenMessages(nullptr);
    ASSERT_TRUE(m) << m.error().message();
    messages_ = std::move(*m);
    if (archive) {
      auto a = backend_->OpenArchive();
      ASSERT_TRUE(a) << a.error().message();
      archive_ = std::move(*a);
    }
    ServerOptions o;
    o.socket_path = socket_;
    o.env = "local";
    o.tenant = "acme";
    o.login = "ann";
    o.machine = machine_;
    o.ack_wait = ack_wait;
    o.duplicate_window = duplicate_window_;
    o.request_timeout = request_timeout_;
    o.max_payload = max_payload_;
    o.max_buffered = max_buffered_;
    log_ = std::make_unique<StringWriter>();
    o.log = Logger(log_.get(), Level::kDebug);
    server_ = std::make_unique<Server>(o, messages_.get(), archive_.get());
    ASSERT_FALSE(server_->Start());
  }
  void StopDaemon() {
    if (server_) server_->Stop();
    server_.reset();
    if (messages_) messages_->Close();
    if (archive_) archive_->Close();
    messages_.reset();
    archive_.reset();
  }
  void RestartDaemon(Duration ack_wait = 5min, bool archive = true) {
    StopDaemon();
    StartDaemon(ack_wait, archive);
  }

  Json AskRaw(const std::string& line, const std::string& socket = "") {
    Conn c(socket.empty() ? socket_ : socket);
    c.Send(line);
    return c.Read();
  }
  Json Ask(const Json& req, const std::string& socket = "") {
    return AskRaw(dc::wire::Dump(req), socket);
  }

  // Opens a seat session on a held connection; its answer's "session".
  std::unique_ptr<Conn> Open(const std::string& seat, Json* info = nullptr) {
    auto c = std::make_unique<Conn>(socket_);
    c->Send(dc::wire::Dump(Json{{"op", "session"},
                                {"session",
                                 {{"scope", "seat"},
                                  {"name", "truvel-runtime/" + seat},
                                  {"seat", seat}}}}));
    Json a = c->Read();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    if (info) *info = a.value("session", Json());
    return c;
  }

  Json Publish(const std::string& subject, const std::string& data,
               const std::string& msg_id = "", bool persist = true,
               const std::string& socket = "") {
    Json p = {{"subject", subject}, {"data", dc::wire::Base64Encode(data)}};
    if (!msg_id.empty()) p["header"] = {{"Nats-Msg-Id", {msg_id}}};
    if (persist) p["persist"] = true;
    return Ask(Json{{"op", "publish"}, {"publish", p}}, socket);
  }

  Json Pull(const std::string& seat, Duration wait = 10s, int batch = 1) {
    return Ask(Json{{"op", "pull"},
                    {"pull",
                     {{"seat", seat},
                      {"consumer", "auto"},
                      {"batch", batch},
                      {"wait_ns", wait.count()}}}});
  }

  Json AckReq(const std::string& id, const std::string& kind) {
    return Ask(Json{{"op", "ack"}, {"ack", {{"id", id}, {"kind", kind}}}});
  }

  static std::string Code(const Json& a) { return a.value("code", ""); }

  Duration duplicate_window_{};
  std::string dir_, socket_;
  Duration request_timeout_ = 5s;
  size_t max_payload_ = kDefaultMaxPayload;
  size_t max_buffered_ = 0;
  std::string machine_ = "box";
  std::unique_ptr<StoreBackend> backend_;  // outlives every store of the test
  std::unique_ptr<StringWriter> log_;
  std::unique_ptr<MessageStore> messages_;
  std::unique_ptr<ArchiveStore> archive_;
  std::unique_ptr<Server> server_;
};

// A suite run once on each store: instantiate it over BackendNames().
class DaemonOnEachStore
    : public DaemonFixture<::testing::TestWithParam<std::string>> {
 protected:
  std::string Backend() const override { return GetParam(); }
};

}  // namespace truvel::daemon::testing
