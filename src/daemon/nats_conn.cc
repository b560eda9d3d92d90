// The JetStream connection both NATS stores make, nats.c's statuses as
// errors, and the options of the daemon's --nats flags.
#include "daemon/nats_conn.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"

namespace truvel::daemon {

namespace {

std::string Scrub(std::string text, const std::vector<std::string>& urls);

// The connections of this process whose link is down now, as their
// callbacks tell. A request made meanwhile is buffered by nats.c and ends
// in a timeout that says nothing of why; with a link down, why is known.
std::mutex down_mu;
std::set<const natsConnection*> down;

bool AnyLinkDown() {
  std::lock_guard lock(down_mu);
  return !down.empty();
}

void MarkLink(const natsConnection* nc, bool up) {
  std::lock_guard lock(down_mu);
  if (up) {
    down.erase(nc);
  } else {
    down.insert(nc);
  }
}

// Statuses that mean the server is out of reach rather than that it
// refused: the caller is told the link is down, not what nats.c's last
// request happened to answer.
bool LinkDown(natsStatus s) {
  switch (s) {
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_NO_RESPONDERS:
    case NATS_STALE_CONNECTION:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string StripLibraryLocations(std::string_view text) {
  // nats.c puts where in its sources an error was raised in front of its
  // text, "(conn.c:2088): "; a user can do nothing with that.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '(') {
      size_t j = i + 1;
      while (j < text.size() &&
             (std::isalnum((unsigned char)text[j]) || text[j] == '_' ||
              text[j] == '-' || text[j] == '/')) {
        j++;
      }
      bool is_loc = j > i + 1 && text.substr(j).starts_with(".c:");
      size_t k = j + 3;
      size_t digits = k;
      while (is_loc && k < text.size() && std::isdigit((unsigned char)text[k]))
        k++;
      if (is_loc && k > digits && text.substr(k).starts_with(")")) {
        k++;
        if (text.substr(k).starts_with(": ")) k += 2;
        while (k < text.size() && text[k] == ' ') k++;
        i = k;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

Error NatsError(std::string_view what, natsStatus s, jsErrCode jerr) {
  // nats.c's last error is the thread's, and outlives the call that set
  // it: it describes this failure only when it has the same status.
  natsStatus last_s = NATS_OK;
  const char* last = nats_GetLastError(&last_s);
  std::string detail;
  if (LinkDown(s) || (s == NATS_TIMEOUT && AnyLinkDown())) {
    detail = "not connected to the NATS server";
  } else if (last && *last && last_s == s) {
    detail = StripLibraryLocations(last);
  } else {
    detail = natsStatus_GetText(s);
  }
  if (jerr != 0) detail += Sprintf(" (JetStream error %d)", int(jerr));
  if (what.empty()) return Errorf("nats: %s", detail);
  return Errorf("nats: %s: %s", what, detail);
}

Error NatsError(natsStatus s, jsErrCode jerr) { return NatsError("", s, jerr); }

namespace {

std::string JoinedURLs(const NatsOptions& o) {
  std::string all;
  for (const auto& u : o.urls) {
    if (!all.empty()) all += ", ";
    all += RedactURL(u);
  }
  return all;
}

// What a connection says of its link, as nats.c's threads tell it. Close
// drops the link too; that is no news.
void OnLink(natsConnection* nc, void* closure, bool up) {
  if (natsConnection_IsClosed(nc)) return;
  MarkLink(nc, up);
  const auto* o = static_cast<const NatsOptions*>(closure);
  NetworkInfo n = NatsNetwork(nc, *o);
  if (up) {
    o->log.Info("nats connection back", {{"store", o->role}, {"url", n.url}});
  } else {
    o->log.Warn("nats connection lost", {{"store", o->role},
                                         {"servers", JoinedURLs(*o)},
                                         {"err", n.last_error}});
  }
  if (o->on_link) o->on_link(up);
}

void OnDisconnected(natsConnection* nc, void* closure) {
  OnLink(nc, closure, false);
}
void OnReconnected(natsConnection* nc, void* closure) {
  OnLink(nc, closure, true);
}
void OnClosed(natsConnection* nc, void*) { MarkLink(nc, true); }

}  // namespace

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
  natsOptions_SetReconnectWait(*nopts, 250);
  // `o` is the store's own copy, which outlives its connection.
  natsOptions_SetDisconnectedCB(*nopts, OnDisconnected,
                                const_cast<NatsOptions*>(&o));
  natsOptions_SetReconnectedCB(*nopts, OnReconnected,
                               const_cast<NatsOptions*>(&o));
  natsOptions_SetClosedCB(*nopts, OnClosed, nullptr);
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
  if (s != NATS_OK) {
    // Whom it tried, and nats.c's word for why, without the place in its
    // sources or a user's secrets.
    natsStatus last_s = NATS_OK;
    const char* last = nats_GetLastError(&last_s);
    std::string why = last && *last && last_s == s
                          ? StripLibraryLocations(last)
                          : std::string(natsStatus_GetText(s));
    return Errorf("nats: connect to %s: %s", JoinedURLs(o), Scrub(why, o.urls));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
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
  while (at <= urls.size()) {
    size_t comma = std::min(urls.find(',', at), urls.size());
    std::string_view u = urls.substr(at, comma - at);
    if (u.empty()) return Fail(Error::New("nats: an empty server URL"));
    if (!u.starts_with("nats://") && !u.starts_with("tls://")) {
      return Fail(
          Errorf("nats: server URL %q: want nats://HOST:PORT or "
                 "tls://HOST:PORT",
                 RedactURL(u)));
    }
    o.urls.emplace_back(u);
    at = comma + 1;
  }
  o.creds_file = creds_file;
  o.tls_ca_file = tls_ca_file;
  return o;
}

}  // namespace truvel::daemon
