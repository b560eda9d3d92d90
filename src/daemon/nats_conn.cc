// The JetStream connection both NATS stores make, nats.c's statuses as
// errors, and the options of the daemon's --nats flags.
#include "daemon/nats_conn.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"

namespace truvel::daemon {

Error NatsError(std::string_view what, natsStatus s, jsErrCode jerr) {
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last && *last ? last : natsStatus_GetText(s);
  if (jerr != 0)
    return Errorf("%s: %s (JetStream error %d)", what, detail, int(jerr));
  return Errorf("%s: %s", what, detail);
}

Error NatsConnect(const NatsOptions& o, natsOptions** nopts,
                  natsConnection** nc, jsCtx** js) {
  natsStatus s = natsOptions_Create(&*nopts);
  if (s != NATS_OK) return NatsError("nats options", s);
  std::vector<const char*> urls;
  for (const auto& u : o.urls) urls.push_back(u.c_str());
  s = natsOptions_SetServers(*nopts, urls.data(), int(urls.size()));
  if (s != NATS_OK) return NatsError("nats servers", s);
  // A lost server is waited for, not given up on: requests fail
  // meanwhile and the connection comes back by itself.
  natsOptions_SetMaxReconnect(*nopts, -1);
  natsOptions_SetReconnectWait(*nopts, 250);
  if (!o.creds_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(*nopts, o.creds_file.c_str(),
                                                nullptr);
    if (s != NATS_OK) {
      return NatsError(Sprintf("credentials %s", o.creds_file), s);
    }
  }
  if (!o.tls_ca_file.empty()) {
    s = natsOptions_SetSecure(*nopts, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(*nopts, o.tls_ca_file.c_str());
    }
    if (s != NATS_OK) return NatsError(Sprintf("TLS CA %s", o.tls_ca_file), s);
  }
  s = natsConnection_Connect(nc, *nopts);
  if (s != NATS_OK) return NatsError("connect", s);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.request_wait)
          .count();
  s = natsConnection_JetStream(js, *nc, &jo);
  if (s != NATS_OK) return NatsError("jetstream", s);
  return {};
}

Result<NatsOptions> NatsOptionsFromFlags(std::string_view urls,
                                         const std::string& creds_file,
                                         const std::string& tls_ca_file) {
  NatsOptions o;
  size_t at = 0;
  while (at <= urls.size()) {
    size_t comma = std::min(urls.find(',', at), urls.size());
    std::string_view u = urls.substr(at, comma - at);
    if (u.empty()) return Fail(Error::New("nats: an empty server URL"));
    o.urls.emplace_back(u);
    at = comma + 1;
  }
  o.creds_file = creds_file;
  o.tls_ca_file = tls_ca_file;
  return o;
}

}  // namespace truvel::daemon
