#include "platform/proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"

namespace truvel::platform {

int signalGroup(int pgid, int sig) {
  if (pgid < 2) return 0;
  return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

bool groupAlive(int pgid) {
  if (pgid < 2) return false;
  if (::kill(-pgid, 0) == 0) return true;
  return errno == EPERM;
}

namespace {

// Reads a small /proc file whole; false when it cannot be opened or read.
bool readSmall(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

bool allDigits(const char* s) {
  if (*s == 0) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

Result<int64_t> groupRSS(int pgid) {
  DIR* d = ::opendir("/proc");
  if (!d) return Fail(PathError("open", "/proc", errno));
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  int64_t total = 0;
  std::string stat;
  char path[300];
  while (struct dirent* e = ::readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (!readSmall(path, &stat)) continue;
    // The command name in parentheses may hold anything, spaces and ')'
    // included: the fields start after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    // Field 1 is the pid, 2 the command; rest begins at field 3 (state).
    int field = 3;
    int64_t group = -1;
    int64_t rss = -1;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() &&
             (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t')) {
        i++;
      }
      if (i >= rest.size()) break;
      size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n' &&
             rest[j] != '\t') {
        j++;
      }
      std::string word(rest.substr(i, j - i));
      if (field == 5) group = std::strtoll(word.c_str(), nullptr, 10);
      if (field == 24) {
        rss = std::strtoll(word.c_str(), nullptr, 10);
        break;
      }
      field++;
      i = j;
    }
    // More than 21 fields after the name (field 24 seen), group matches.
    if (rss >= 0 && group == pgid) total += rss * page;
  }
  ::closedir(d);
  return total;
}

}  // namespace truvel::platform
