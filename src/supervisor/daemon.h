// The daemon operations a supervisor relies on. The daemon client serves
// them for real (ClientDaemon); tests stand in for the daemon with their own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemonclient/client.h"
#include "daemonclient/protocol.h"

namespace truvel::supervisor {

// Any number of threads may call at once. Failures are the daemon client's:
// a refusal carries daemonclient::Error with its code, a broken link is
// told by daemonclient::Lost.
class Daemon {
 public:
  virtual ~Daemon() = default;

  // Opens the seat session; it lives until its connection ends.
  virtual Result<std::shared_ptr<daemonclient::Session>> OpenSession(
      const Context& ctx, const daemonclient::SessionRequest& req) = 0;
  // The seat's next inbox message, waiting at most `wait`; nullopt when the
  // wait passed.
  virtual Result<std::optional<daemonclient::Event>> Pull(const Context& ctx,
                                                          std::string_view seat,
                                                          Duration wait) = 0;
  // Settles a delivery: kind "ack", "nak" or "progress".
  virtual Error Ack(const Context& ctx, std::string_view ack_id,
                    std::string_view kind) = 0;
  virtual Result<daemonclient::Published> Publish(
      const Context& ctx, const daemonclient::PublishRequest& req) = 0;
  virtual Result<daemonclient::Archived> SessionsPut(
      const Context& ctx, const daemonclient::SessionsPutRequest& req) = 0;
  virtual Result<daemonclient::History> SessionsGet(
      const Context& ctx, const daemonclient::SessionsGetRequest& req) = 0;
};

// The daemon reached through `client`.
class ClientDaemon : public Daemon {
 public:
  explicit ClientDaemon(daemonclient::Client client)
      : client_(std::move(client)) {}

  Result<std::shared_ptr<daemonclient::Session>> OpenSession(
      const Context& ctx, const daemonclient::SessionRequest& req) override {
    auto s = client_.OpenSession(ctx, req);
    if (!s) return Fail(s.error());
    return std::shared_ptr<daemonclient::Session>(std::move(*s));
  }
  Result<std::optional<daemonclient::Event>> Pull(const Context& ctx,
                                                  std::string_view seat,
                                                  Duration wait) override {
    return client_.Pull(ctx, seat, wait);
  }
  Error Ack(const Context& ctx, std::string_view ack_id,
            std::string_view kind) override {
    return client_.Ack(ctx, ack_id, kind);
  }
  Result<daemonclient::Published> Publish(
      const Context& ctx, const daemonclient::PublishRequest& req) override {
    return client_.Publish(ctx, req);
  }
  Result<daemonclient::Archived> SessionsPut(
      const Context& ctx,
      const daemonclient::SessionsPutRequest& req) override {
    return client_.SessionsPut(ctx, req);
  }
  Result<daemonclient::History> SessionsGet(
      const Context& ctx,
      const daemonclient::SessionsGetRequest& req) override {
    return client_.SessionsGet(ctx, req);
  }

  const daemonclient::Client& client() const { return client_; }

 private:
  daemonclient::Client client_;
};

}  // namespace truvel::supervisor
