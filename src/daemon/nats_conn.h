// What the JetStream stores share: one connection each, made the same way,
// and nats.c's statuses as errors.
#pragma once

#include <nats/nats.h>

#include <string_view>

#include "base/error.h"
#include "daemon/nats_store.h"

namespace truvel::daemon {

// An error for `what` from a nats.c status and, when given, JetStream's
// error code. Never carries credentials: nats.c's texts name none.
Error NatsError(std::string_view what, natsStatus s,
                jsErrCode jerr = jsErrCode(0));

// Connects to `o.urls` with reconnection for good, its credentials file and
// CAs. What it made is in the outputs even on failure, to be destroyed.
Error NatsConnect(const NatsOptions& o, natsOptions** nopts,
                  natsConnection** nc, jsCtx** js);

}  // namespace truvel::daemon
