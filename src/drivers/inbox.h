// The inbox message payload: one record, kept with the seat manifests so
// that the senders of the daemon and the runtime build the same bytes.
#pragma once

#include "config/inbox.h"

namespace truvel::drivers {

using Inbox = config::Inbox;

}  // namespace truvel::drivers
