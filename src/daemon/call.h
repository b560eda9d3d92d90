// The client commands' way to the daemon: one raw JSON request on its own
// connection and its raw answer, for the operations the shared client does
// not carry (stream_read) and for the keys it does not keep (status's env).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemonclient/wire.h"

namespace truvel::daemon {

// Dials `socket` (the same checks as the shared client), sends `request`
// as one line and reads one answer line within `timeout`. An answer with
// "ok" false becomes the refusal error of daemonclient (its text "daemon
// <op>: <error> (<code>)").
Result<daemonclient::Json> Call(const Context& ctx, const std::string& socket,
                                const daemonclient::Json& request,
                                Duration timeout);

}  // namespace truvel::daemon
