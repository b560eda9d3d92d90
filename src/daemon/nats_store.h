// The messaging store on a NATS JetStream server, for daemons on several
// machines sharing one set of streams and consumers. The stream and the
// durable consumers live on the server, so they outlive any one daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/store.h"

namespace truvel::daemon {

struct NatsOptions {
  std::vector<std::string> urls;  // nats://host:port, tried in turn
  std::string creds_file;         // a user credentials file; empty for none
  std::string tls_ca_file;        // trust these CAs and require TLS
  const Clock* clock = nullptr;   // SystemClock() when null: stored times
  Duration duplicate_window = std::chrono::minutes(2);
  // Copies of each stream and of the archive kept by a cluster (1 on a
  // single server). One that exists with more is used as it is.
  int replicas = 1;
  // Where the link's drops and returns are told, and which store's link
  // it is; `on_link` (tests) hears of each after it was logged, on
  // nats.c's thread.
  Logger log;
  std::string role = "messages";
  std::function<void(bool up)> on_link;
  // How long one JetStream API request may take before it fails.
  Duration request_wait = std::chrono::seconds(5);
  std::vector<StreamConfig> streams = {SeatsStream()};
};

// Connects, then creates each stream when missing and checks it when
// present: a stream with other settings is refused with an error naming
// the setting, never changed.
Result<std::unique_ptr<MessageStore>> OpenNatsMessageStore(
    const NatsOptions& opts);

// The archive in the JetStream key-value bucket "TRUVEL_ARCHIVE", created
// when missing.
Result<std::unique_ptr<ArchiveStore>> OpenNatsArchiveStore(
    const NatsOptions& opts);

// The options of `truvel daemon --nats URLS`: `urls` comma-separated,
// each nats:// or tls://. Errors name the credentials file, never what it
// holds, and a refused URL without its secrets.
Result<NatsOptions> NatsOptionsFromFlags(std::string_view urls,
                                         const std::string& creds_file,
                                         const std::string& tls_ca_file);

}  // namespace truvel::daemon
