// Where text output goes: a process stream, a file descriptor, or a buffer
// that tests read back. Commands and loggers write through this so that
// tests can drive them without touching the process's own streams.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace truvel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or returns the error that stopped it.
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a descriptor it does not own (write(2) in a loop, EINTR retried).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe to use from several threads.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Reads input text; EOF is a zero-length read.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace truvel
