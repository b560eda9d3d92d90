// The two stores behind the daemon's interfaces, for the tests that run one
// table of cases against both: the embedded SQLite file, and JetStream on a
// nats-server of the test's own (so that no two tests share a stream or a
// consumer). A value-parameterized suite takes BackendNames() and makes its
// backend with MakeBackend.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"
#include "daemon/store.h"

namespace truvel::daemon::testing {

// A message from the user, as the daemon would offer it to a stream.
inline Message Msg(std::string subject, std::string data) {
  Message m;
  m.subject = std::move(subject);
  m.data = std::move(data);
  m.sender = "spiffe://local/user/me";
  m.verified = true;
  return m;
}

// Turn `seq` of an archive session, a second apart from its neighbours.
inline ArchiveTurn Turn(int64_t seq, std::string role, std::string body,
                        std::string meta = "") {
  return ArchiveTurn{seq, FromUnix(1'700'000'000 + seq), std::move(role),
                     std::move(body), std::move(meta)};
}

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // Why the backend cannot run here; empty when it can.
  virtual std::string Missing() const { return {}; }
  // Brings up what the stores live on.
  virtual bool Start() = 0;
  // A store on what Start brought up; opened again, it is the same data, as
  // a daemon restarted finds it. `clock` stamps the stored times (the
  // system's when null). Ack waits run in real time on both: JetStream's on
  // the server's clock.
  virtual Result<std::unique_ptr<MessageStore>> OpenMessages(
      const Clock* clock) = 0;
  virtual Result<std::unique_ptr<ArchiveStore>> OpenArchive() = 0;
};

class SqliteBackend : public StoreBackend {
 public:
  SqliteBackend() {
    char tmpl[] = "/tmp/tvsb.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~SqliteBackend() override { std::filesystem::remove_all(dir_); }
  bool Start() override { return true; }
  Result<std::unique_ptr<MessageStore>> OpenMessages(
      const Clock* clock) override {
    SqliteOptions o;
    o.path = path();
    o.clock = clock;
    return OpenSqliteMessageStore(o);
  }
  Result<std::unique_ptr<ArchiveStore>> OpenArchive() override {
    return OpenSqliteArchiveStore(path());
  }

 private:
  std::string path() const { return dir_ + "/truvel.db"; }
  std::string dir_;
};

class NatsBackend : public StoreBackend {
 public:
  std::string Missing() const override {
    return FindNatsServer().empty() ? "no nats-server" : "";
  }
  bool Start() override { return server_.Start(); }
  Result<std::unique_ptr<MessageStore>> OpenMessages(
      const Clock* clock) override {
    NatsOptions o = options();
    o.clock = clock;
    return OpenNatsMessageStore(o);
  }
  Result<std::unique_ptr<ArchiveStore>> OpenArchive() override {
    return OpenNatsArchiveStore(options());
  }

 private:
  NatsOptions options() const {
    NatsOptions o;
    o.urls = {server_.url()};
    return o;
  }
  NatsServer server_;
};

inline std::vector<std::string> BackendNames() { return {"Sqlite", "Nats"}; }

inline std::unique_ptr<StoreBackend> MakeBackend(const std::string& name) {
  if (name == "Nats") return std::make_unique<NatsBackend>();
  return std::make_unique<SqliteBackend>();
}

}  // namespace truvel::daemon::testing
