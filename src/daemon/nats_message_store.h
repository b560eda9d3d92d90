// The messaging store on NATS JetStream, shared by its files: the store
// itself (nats_store.cc: connecting and closing), its stream
// (nats_stream.cc), publish and read (nats_publish.cc), its consumers with
// fetch and ack (nats_consumer.cc), and how a Message is written into a NATS
// message and read back (nats_message.cc). Only the NATS store's files
// include this.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/thread.h"
#include "daemon/nats_store.h"

namespace truvel::daemon::jetstream {

// The store's own headers, carrying what a Message holds beside its header.
// Callers' headers with this prefix are dropped so that none can pose as
// the sender.
inline constexpr std::string_view kOwnPrefix = "Truvel-Store-";
inline constexpr const char* kTimeHeader = "Truvel-Store-Time";
inline constexpr const char* kSenderHeader = "Truvel-Store-Sender";
inline constexpr const char* kVerifiedHeader = "Truvel-Store-Verified";

// How often a waiting Read or Fetch looks at its context and at Close.
inline constexpr Duration kSlice = std::chrono::milliseconds(100);
// How often a parked pull looks for redeliveries nobody told of.
inline constexpr Duration kLookEvery = std::chrono::seconds(15);

// Whether a caller's header is left out of a publish: JetStream reads its
// control headers from any publish, and ours say who sent the message.
bool DroppedHeader(std::string_view key);
// The JetStream durable name of the daemon's consumer name.
std::string DurableName(std::string_view name);
int64_t Nanos(Duration d);
std::string HeaderValueOf(natsMsg* m, const char* key);
// The size of a header as an answer counts it (limits.h).
size_t HeaderText(const Header& h);
// The Message a stored NATS message on `subject` holds.
Message MessageOf(natsMsg* m, const std::string& subject);

class NatsMessageStore : public MessageStore {
 public:
  explicit NatsMessageStore(const NatsOptions& o) : opts_(o) {}
  ~NatsMessageStore() override { Close(); }

  // Connects, then creates or checks each stream.
  Error Open();

  // ---- nats_stream.cc ----
  bool Captures(std::string_view subject) const override;
  // ---- nats_publish.cc ----
  Result<PubAck> Publish(const Message& m, std::string_view msg_id) override;
  Result<std::vector<StoredMessage>> Read(
      const Context& ctx, std::string_view stream, std::string_view filter,
      uint64_t after, size_t limit, Duration wait, size_t max_bytes) override;
  // ---- nats_consumer.cc ----
  Error AddConsumer(const ConsumerConfig& c) override;
  Result<std::vector<Delivery>> Fetch(const Context& ctx,
                                      std::string_view consumer, size_t batch,
                                      Duration wait, size_t max_bytes) override;
  Error Ack(std::string_view ack_id, AckKind kind,
            std::string_view consumer) override;
  std::optional<SteadyTime> NextRedelivery(std::string_view consumer) override;
  // JetStream keeps the ack waits: deliveries this daemon never handed
  // out (before its restart, or by another daemon) come back unseen.
  Duration LookEvery() const override { return kLookEvery; }
  // ---- nats_store.cc ----
  NetworkInfo Network() override;
  void Close() override;
  // Whether the first stream answered its last look: false while the
  // link is up but JetStream is not (a node cut off from its cluster's
  // majority), when nothing stored can be kept or handed out.
  bool StreamReachable();

 private:
  struct Consumer {
    std::string name, stream, filter;
    Duration ack_wait{};
    natsSubscription* sub = nullptr;
    std::mutex pull_mu;
  };
  struct Out {
    std::string consumer;
    natsMsg* msg = nullptr;
    SteadyTime deadline;
    Duration ack_wait{};
    uint64_t seq = 0;  // the stream sequence delivered
  };

  // Counts a call in flight, so that Close tears the connection down only
  // once none is left.
  class Use {
   public:
    explicit Use(NatsMessageStore* s) : s_(s) {
      std::lock_guard lock(s_->mu_);
      ok_ = !s_->closed_.load();
      if (ok_) s_->users_++;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lock(s_->mu_);
      if (--s_->users_ == 0) s_->idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    NatsMessageStore* s_;
    bool ok_ = false;
  };

  // ---- nats_store.cc ----
  static void onStored(natsConnection* nc, natsSubscription* sub, natsMsg* m,
                       void* self);
  // ---- nats_stream.cc ----
  const StreamConfig* streamOf(std::string_view subject) const;
  Error ensureStream(const StreamConfig& st);
  // ---- nats_consumer.cc ----
  // Forgets deliveries whose ack wait has passed: JetStream hands them out
  // again by itself.
  void pruneLocked();
  std::vector<Delivery> deliveries(const Consumer& con, natsMsgList& list,
                                   size_t max_bytes);

  // ---- nats_store.cc ----
  // Looks at the first stream every second until `probe_ctx_` fires.
  void probe();

  NatsOptions opts_;
  Thread prober_;
  Context probe_ctx_;
  CancelFunc stop_probe_;
  std::mutex probe_mu_;
  bool stream_ok_ = true;
  std::string stream_err_;
  natsOptions* nopts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;

  std::mutex mu_;
  std::condition_variable idle_;
  std::atomic<bool> closed_{false};
  bool torn_down_ = false;
  int users_ = 0;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> retired_;
  std::map<std::string, Out> out_;  // by ack id
  std::vector<natsSubscription*> watch_subs_;
};

}  // namespace truvel::daemon::jetstream
