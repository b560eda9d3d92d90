// Loopback addresses, checked by their text alone: a name other than
// localhost would need resolving, and what it resolves to can change.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

namespace {

// Go's net.SplitHostPort: the port after the last colon, an IPv6 host in
// brackets.
bool splitHostPort(std::string_view hp, std::string_view* host,
                   std::string_view* port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, i);
    if (host->find(':') != std::string_view::npos) return false;
  }
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  *port = hp.substr(i + 1);
  return true;
}

bool isLoopbackIP(std::string_view host) {
  if (host.size() >= INET6_ADDRSTRLEN) return false;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                              0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoopback, 16) == 0) return true;
    // An IPv4 address written in IPv6 form is that IPv4 address.
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace

Error CheckLoopback(std::string_view hostport) {
  std::string_view host, port;
  if (!splitHostPort(hostport, &host, &port)) {
    return Errorf("%q: host:port", hostport);
  }
  bool port_ok = !port.empty();
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      port_ok = false;
      break;
    }
    n = n * 10 + (c - '0');
    if (n > 65535) n = 65536;  // stays out of range, never overflows
  }
  if (!port_ok || n < 1 || n > 65535) return Errorf("%q: bad port", hostport);
  if (host == "localhost" || isLoopbackIP(host)) return {};
  return Errorf("%q: a loopback address alone (127.0.0.1, ::1, localhost)",
                hostport);
}

}  // namespace truvel::config
