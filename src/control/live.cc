/*
 * Turns the rows and reports of the ps and reload requests into JSON and back. Each ToJson writes
 * its keys even when the values are empty, and the matching FromJson reads the same keys through a
 * JsonReader, whose Finish gives the outcome. EncodePs and EncodeReloaded put such a body behind a
 * common head and end it with a line feed, which makes one reply line. Nothing ties the written
 * and read key lists together, so a key added to one must be added to the other by hand.
 */
#include "control/live.h"

namespace truvel::control {

Json ToJson(const SeatRow& r) {
  Json j = Json::object();
  j["seat"] = r.Seat;
  j["driver"] = r.Driver;
  j["state"] = r.State;
  j["seq"] = r.Seq;
  j["reason"] = r.Reason;
  j["turn"] = r.Turn;
  j["source"] = r.Source;
  j["turn_age"] = r.TurnAge;
  j["queued"] = r.Queued;
  j["turns_hour"] = r.TurnsHour;
  j["max_turns_per_hour"] = r.MaxTurnsPerHour;
  j["session"] = r.Session;
  j["session_age"] = r.SessionAge;
  j["warm"] = r.Warm;
  j["clients"] = r.Clients;
  j["last_error"] = r.LastError;
  j["last_error_age"] = r.LastErrorAge;
  return j;
}

Error FromJson(const Json& j, SeatRow& out) {
  JsonReader r(j);
  r.String("seat", &out.Seat);
  r.String("driver", &out.Driver);
  r.String("state", &out.State);
  r.Int("seq", &out.Seq);
  r.String("reason", &out.Reason);
  r.String("turn", &out.Turn);
  r.String("source", &out.Source);
  r.Double("turn_age", &out.TurnAge);
  r.Int("queued", &out.Queued);
  r.Int("turns_hour", &out.TurnsHour);
  r.Int("max_turns_per_hour", &out.MaxTurnsPerHour);
  r.String("session", &out.Session);
  r.Double("session_age", &out.SessionAge);
  r.Int("warm", &out.Warm);
  r.Int("clients", &out.Clients);
  r.String("last_error", &out.LastError);
  r.Double("last_error_age", &out.LastErrorAge);
  return r.Finish();
}

Json ToJson(const ReloadReport& r) {
  Json j = Json::object();
  j["started"] = r.Started;
  j["stopped"] = r.Stopped;
  j["restarted"] = r.Restarted;
  Json refused = Json::array();
  for (const RefusedFile& f : r.Refused) {
    // The braces hold pairs that start with a string, so this builds an object with the keys file
    // and error, not a nested array.
    refused.push_back(Json{{"file", f.File}, {"error", f.Error}});
  }
  j["refused"] = std::move(refused);
  return j;
}

Error FromJson(const Json& j, ReloadReport& out) {
  JsonReader r(j);
  r.StringList("started", &out.Started);
  r.StringList("stopped", &out.Stopped);
  r.StringList("restarted", &out.Restarted);
  const Json* refused = nullptr;
  if (r.Array("refused", &refused)) {
    // Entries are appended straight to out.Refused, so out should start empty. If the second of
    // three is bad, the first stays in out, the third is not read and the error is recorded under
    // "refused".
    for (const Json& item : *refused) {
      JsonReader f(item);
      RefusedFile rf;
      f.String("file", &rf.File);
      f.String("error", &rf.Error);
      if (Error e = f.Finish()) {
        r.Fail("refused", e);
        break;
      }
      out.Refused.push_back(std::move(rf));
    }
  }
  return r.Finish();
}

namespace {

Json head(std::string_view type, Time at) {
  Json j = Json::object();
  j["type"] = type;
  j["time"] = FormatRFC3339Nano(at);
  return j;
}

}  // namespace

std::string EncodePs(const std::vector<SeatRow>& rows, Time at) {
  Json j = head(kPsReply, at);
  Json seats = Json::array();
  for (const SeatRow& r : rows) seats.push_back(ToJson(r));
  j["seats"] = std::move(seats);
  return DumpCompact(j) + "\n";
}

std::string EncodeReloaded(const ReloadReport& r, Time at) {
  Json j = head(kReloaded, at);
  Json body = ToJson(r);
  // Lifts the body's keys to the top level beside type and time, where AskReload looks for them. A
  // body key called type or time would overwrite the head's; the four that ToJson writes do not
  // clash.
  for (auto& [k, v] : body.items()) j[k] = v;
  return DumpCompact(j) + "\n";
}

}  // namespace truvel::control
