// The JetStream connection both NATS stores make, nats.c's statuses as
// errors, and the options of the daemon's --nats flags.
#include "daemon/nats_conn.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"

namespace truvel::daemon {

// Prefers the detailed text nats.c keeps for the calling thread, so call this on the thread that
// failed, before another nats.c call replaces that text. The status's generic text stands in when
// there is none.
Error NatsError(std::string_view what, natsStatus s, jsErrCode jerr) {
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last && *last ? last : natsStatus_GetText(s);
  if (jerr != 0) detail += Sprintf(" (JetStream error %d)", int(jerr));
  if (what.empty()) return Errorf("nats: %s", detail);
  return Errorf("nats: %s: %s", what, detail);
}

Error NatsError(natsStatus s, jsErrCode jerr) { return NatsError("", s, jerr); }

// Fills the outputs in stages and returns at the first failure, leaving later ones untouched: the
// caller must set all three to null beforehand to know what to destroy.
Error NatsConnect(const NatsOptions& o, natsOptions** nopts,
                  natsConnection** nc, jsCtx** js) {
  natsStatus s = natsOptions_Create(&*nopts);
  if (s != NATS_OK) return NatsError("options", s);
  std::vector<const char*> urls;
  for (const auto& u : o.urls) urls.push_back(u.c_str());
  s = natsOptions_SetServers(*nopts, urls.data(), int(urls.size()));
  if (s != NATS_OK) return NatsError("servers", s);
  // A lost server is waited for, not given up on: requests fail
  // meanwhile and the connection comes back by itself.
  natsOptions_SetMaxReconnect(*nopts, -1);
  // In milliseconds, the pause before a server is tried again.
  natsOptions_SetReconnectWait(*nopts, 250);
  if (!o.creds_file.empty()) {
    // The null says there is no separate seed file: the one file holds both the user JWT and its
    // seed.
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
  // nats.c takes this wait in whole milliseconds, so 2s becomes 2000.
  jo.Wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.request_wait)
          .count();
  s = natsConnection_JetStream(js, *nc, &jo);
  if (s != NATS_OK) return NatsError("jetstream", s);
  return {};
}

namespace {

// Where the user part of `url` is: [at, at+len), the '@' not counted;
// len is npos when there is none.
std::pair<size_t, size_t> UserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) {
    return {start, std::string_view::npos};
  }
  return {start, at - start};
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // Each search resumes after the inserted text, so a replacement that contains `what` cannot loop
  // forever.
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// `text` without any secret of `urls`: a whole "user:password@" goes, and
// a password or token standing alone is starred out.
std::string Scrub(std::string text, const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    auto [at, len] = UserInfo(u);
    if (len == std::string_view::npos) continue;
    std::string_view info = std::string_view(u).substr(at, len);
    // Must come before the starring below, which would otherwise change the user part and leave
    // "***@" in front of the host.
    ReplaceAll(text, std::string(info) + "@", "");
    size_t colon = info.find(':');
    // For "bob:secret" these are the whole pair, then "secret"; a token without a colon is simply
    // tried twice.
    for (std::string_view secret :
         {info,
          colon == std::string_view::npos ? info : info.substr(colon + 1)}) {
      if (secret.size() >= 3) ReplaceAll(text, secret, "***");
    }
  }
  return text;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto [at, len] = UserInfo(url);
  std::string out(url);
  if (len != std::string_view::npos) out.erase(at, len + 1);
  return out;
}

// Accepts a null connection, reporting it as not connected under the first configured URL.
NetworkInfo NatsNetwork(natsConnection* nc, const NatsOptions& o) {
  NetworkInfo n;
  n.network = "nats";
  n.connected =
      nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  char buf[1024] = {0};
  // The connection may drop after the status was read; the URL call then fails or leaves buf
  // empty, and the configured URL is used.
  if (n.connected &&
      natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK &&
      buf[0] != 0) {
    n.url = buf;
  } else {
    n.url = o.urls.empty() ? "" : o.urls.front();
  }
  n.url = Scrub(RedactURL(n.url), o.urls);
  const char* last = nullptr;
  if (nc != nullptr && natsConnection_GetLastError(nc, &last) != NATS_OK &&
      last != nullptr) {
    n.last_error = Scrub(last, o.urls);
  }
  return n;
}

Result<NatsOptions> NatsOptionsFromFlags(std::string_view urls,
                                         const std::string& creds_file,
                                         const std::string& tls_ca_file) {
  NatsOptions o;
  size_t at = 0;
  // The bound includes urls.size() so that an empty list or a trailing comma yields an empty piece
  // and is refused. "a,b" gives "a" at 0 and "b" at 2, then stops at 4; "a," finds an empty piece
  // at 2.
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
