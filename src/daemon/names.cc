/*
 * Draws random text, looks up who and where the process runs, and shortens printed durations; the
 * two lookups fall back to a usable string instead of reporting an error.
 */
#include "daemon/names.h"

#include <pwd.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "base/fs.h"

namespace truvel::daemon {

std::string RandomHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; i++) {
    unsigned v = rd() & 0xff;
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

std::string LoginName() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? size_t(n) : 16384);
  passwd pw{};
  passwd* got = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &got) == 0 && got &&
      got->pw_name && *got->pw_name) {
    return got->pw_name;
  }
  std::string user = Getenv("USER");
  if (!user.empty()) return user;
  return std::to_string(geteuid());
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

std::string ShortDuration(Duration d) {
  std::string s = FormatDuration(d);
  auto trim = [&](std::string_view zero, char before) {
    if (s.size() > zero.size() && s.ends_with(zero) &&
        s[s.size() - zero.size() - 1] == before) {
      s.resize(s.size() - zero.size());
    }
  };
  // The order matters: "1h0m0s" first loses "0s" after the m, and only then ends in "0m" after the
  // h, giving "1h". The check of the character before keeps "1m10s" whole, since its "0s" follows
  // a 1.
  trim("0s", 'm');
  trim("0m", 'h');
  trim("0s", 'h');
  return s;
}

}  // namespace truvel::daemon
