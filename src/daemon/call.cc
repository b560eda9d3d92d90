/*
 * Sends one JSON request over a fresh connection and returns the answer object whole, turning
 * transport failures, malformed answers and refusals into errors.
 */
#include "daemon/call.h"

#include "base/format.h"
#include "base/io.h"
#include "daemonclient/errors.h"
#include "daemonclient/socket.h"

namespace truvel::daemon {

namespace dc = daemonclient;

Result<dc::Json> Call(const Context& ctx, const std::string& socket,
                      const dc::Json& request, Duration timeout) {
  auto conn = dc::dial(ctx, socket);
  if (!conn) return Fail(conn.error());
  // Set after dialling, so `timeout` covers the write and the read together but not the dial.
  SteadyTime deadline = SteadyClock::now() + timeout;
  std::string line = dc::wire::Dump(request);
  line.push_back('\n');
  if (Error e = WriteAll(ctx, conn->get(), line, deadline); e) return Fail(e);
  LineReader reader(conn->get(), 64 << 20);
  auto answer = reader.ReadLine(ctx, deadline);
  if (!answer) return Fail(answer.error());
  auto j = dc::wire::Parse(*answer);
  if (!j) return Fail(j.error());
  if (!j->is_object())
    return Fail(Error::New("daemon: the answer is not a JSON object"));
  const dc::Json* ok = dc::wire::Find(*j, "ok");
  // A missing or non-boolean "ok" counts as a refusal too. The operation's name is taken from the
  // request, code and message from the answer.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    dc::Error refusal;
    if (const dc::Json* op = dc::wire::Find(request, "op");
        op && op->is_string()) {
      refusal.Op = op->get<std::string>();
    }
    dc::wire::Get(*j, "code", refusal.Code);
    dc::wire::Get(*j, "error", refusal.Msg);
    return Fail(dc::Refusal(refusal));
  }
  return std::move(*j);
}

}  // namespace truvel::daemon
