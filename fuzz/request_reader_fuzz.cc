// The daemon's request reader over a pipe: the request is a prefix of what
// was sent, and ends at a line feed, at the end of its JSON value, at a
// fault in it, or at the end of the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_token.h"
#include "check.h"
#include "daemon/request_reader.h"

using namespace truvel;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A pipe holds 64 KiB: written whole before reading, nothing blocks.
  if (size > 60000) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int p[2];
  Check(::pipe2(p, O_CLOEXEC) == 0, "pipe");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(p[1], data + done, size - done);
    Check(n > 0, "write");
    done += size_t(n);
  }
  ::close(p[1]);
  daemon::RequestReader reader(p[0], 1 << 20);
  auto got = reader.Read(Context::Background());
  ::close(p[0]);
  if (!got) {
    Check(size == 0, "a request of some bytes is refused");
    return 0;
  }
  Check(in.starts_with(*got), "the request is not a prefix of the input");
  const size_t nl = in.find('\n');
  Check(nl == std::string_view::npos || got->size() <= nl,
        "the request runs past a line feed");
  if (got->size() < in.size() && in[got->size()] != '\n') {
    // Ended early: at the end of a JSON value, or just past a fault.
    JsonValueEnd v(10000);
    auto r =
        v.Scan(in.substr(0, nl == std::string_view::npos ? in.size() : nl));
    Check(!r || (*r && v.end() == got->size()) ||
              (!r && v.end() + 1 == got->size()),
          "the request ends where no value does");
  }
  return 0;
}
