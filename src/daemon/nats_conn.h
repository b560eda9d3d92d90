// What the JetStream stores share: one connection each, made the same way,
// and nats.c's statuses as errors.
#pragma once

#include <nats/nats.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/nats_store.h"

namespace truvel::daemon {

// An error from a nats.c status and, when given, JetStream's error code:
// "nats: <what>: <nats.c's text>". The daemon's op already names the
// operation, so `what` says only what it does not (which stream, which
// consumer); the form without it is for a failure of the op itself.
// Never carries credentials: nats.c's texts name none.
Error NatsError(std::string_view what, natsStatus s,
                jsErrCode jerr = jsErrCode(0));
Error NatsError(natsStatus s, jsErrCode jerr = jsErrCode(0));

// Connects to `o.urls` with reconnection for good, its credentials file and
// CAs. What it made is in the outputs even on failure, to be destroyed.
Error NatsConnect(const NatsOptions& o, natsOptions** nopts,
                  natsConnection** nc, jsCtx** js);

// `text` without nats.c's "(conn.c:2088): " source locations.
std::string StripLibraryLocations(std::string_view text);

// `url` without the user, password or token it may carry.
std::string RedactURL(std::string_view url);

// The connection as status reports it: the server it is on (else the
// first of `o.urls`), whether it is up, and its last error, all without
// the secrets of `o.urls`.
NetworkInfo NatsNetwork(natsConnection* nc, const NatsOptions& o);

}  // namespace truvel::daemon
