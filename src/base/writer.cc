/*
 * Moves text between callers and descriptors or in-memory strings. The string-backed types lock
 * around each access.
 */
#include "base/writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/fs.h"
#include "base/io.h"

namespace truvel {

Error FdWriter::Write(std::string_view data) {
  return WriteAll(Context(), fd_, data);
}

Error StringWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.append(data);
  return Error();
}

std::string StringWriter::str() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard<std::mutex> l(mu_);
  buf_.clear();
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return size_t(got);
    // A signal that arrives before any data is no failure, so the read starts over.
    if (errno != EINTR) return Fail(SyscallError("read", errno));
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  // With 5 bytes left and n = 3, successive reads return 3, 2, then 0, the end of input.
  size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

}  // namespace truvel
