#include "daemon/request_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace truvel::daemon {
namespace {

// What one connection's request is, given all the client sent before it
// closed its end.
std::string request(const std::string& sent) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::write(p[1], sent.data(), sent.size()), ssize_t(sent.size()));
  ::close(p[1]);
  RequestReader reader(p[0], 1 << 20);
  auto got = reader.Read(Context::Background());
  ::close(p[0]);
  return got ? *got : "error: " + got.error().message();
}

TEST(RequestReader, EndsAtTheLineOrTheValue) {
  struct Case {
    std::string sent, want;
  } cases[] = {
      {"{\"op\":\"status\"}\n{\"op\":\"pull\"}\n", "{\"op\":\"status\"}"},
      {"  {\"op\":\"status\"} trailing", "  {\"op\":\"status\"}"},
      {"[1,{\"a\":\"}\\\"]\"}]x", "[1,{\"a\":\"}\\\"]\"}]"},
      {"not json\nmore", "not json"},
      {"no line feed", "no line feed"},
      // A line feed ends the request even inside a string.
      {"{\"a\":\"b\nc\"}", "{\"a\":\"b"},
      // A fault ends a value at once, to be answered without waiting.
      {"{\"a\" x} more", "{\"a\" x"},
      {std::string("{\"op\":\"status\"\0}", 16),
       std::string("{\"op\":\"status\"\0", 15)},
      {"", "error: EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.sent), c.want) << c.sent;
  }
}

}  // namespace
}  // namespace truvel::daemon
