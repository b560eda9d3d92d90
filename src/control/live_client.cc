// The client's side of "ps" and "reload".
#include "base/format.h"
#include "control/client.h"
#include "control/live.h"

namespace truvel::control {

Result<std::string> Client::Call(const Request& r) {
  if (Error e = send(r)) return Fail(e);
  // Held for the whole read, so lines_ has one reader at a time.
  std::lock_guard l(read_mu_);
  // Tested under the lock, because the client may have been closed while this call waited for
  // read_mu_.
  if (closed_ || closing_.first.Done()) return Fail(ErrClosed);
  auto line = lines_.ReadLine(closing_.first);
  if (!line) return Fail(line.error());
  return std::string(*line);
}

namespace {

// The reply to `op` as JSON of type `want`; an "error" event is the error.
Result<Json> ask(const Context& ctx, std::string_view path, std::string_view op,
                 std::string_view want) {
  auto c = Dial(ctx, path);
  if (!c) return Fail(c.error());
  // Call takes no context, so a cancelled ctx reaches it by aborting the client. The handle is
  // declared after c and is therefore destroyed before the client its callback points to.
  DoneHandle abort = ctx.OnDone([cl = c->get()] { cl->Abort(); });
  auto line = (*c)->Call(Request{.Op = std::string(op)});
  if (!line) return Fail(line.error());
  auto j = ParseJson(*line);
  if (!j || !j->is_object()) {
    return Fail(
        Errorf("the runtime sent a line that is not an event: %s", *line));
  }
  // Stays empty when the key is missing or not a string; such a reply then fails the comparison
  // with want below.
  std::string type;
  if (const Json* t = JsonFind(*j, "type"); t && t->is_string()) {
    type = t->get<std::string>();
  }
  if (type == kError) {
    auto ev = DecodeEvent(*line);
    // An error event that does not decode, say because its "error" is a number, is reported as the
    // raw line instead.
    return Fail(Error::New(ev ? ev->Error : *line));
  }
  if (type != want) {
    return Fail(Errorf("the runtime answered %s with %q", op, type));
  }
  return std::move(*j);
}

}  // namespace

Result<std::vector<SeatRow>> AskPs(const Context& ctx, std::string_view path) {
  auto j = ask(ctx, path, kOpPs, kPsReply);
  if (!j) return Fail(j.error());
  std::vector<SeatRow> rows;
  const Json* seats = JsonFind(*j, "seats");
  // A reply without a seats array gives an empty list, not an error, while one bad row fails the
  // whole call and drops the rows before it.
  if (seats && seats->is_array()) {
    for (const Json& s : *seats) {
      SeatRow r;
      if (Error e = FromJson(s, r)) return Fail(Errorf("ps reply: %w", e));
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

Result<ReloadReport> AskReload(const Context& ctx, std::string_view path) {
  auto j = ask(ctx, path, kOpReload, kReloaded);
  if (!j) return Fail(j.error());
  ReloadReport r;
  // The whole reply is passed in, since the report's lists sit at its top level.
  if (Error e = FromJson(*j, r)) return Fail(Errorf("reload reply: %w", e));
  return r;
}

}  // namespace truvel::control
