// The names the message tests were first written against, kept for them:
// the stack itself is tests/kit (kit/stack.h, kit/stack_fixture.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "daemonclient/client.h"
#include "daemonclient/socket.h"
#include "daemonclient/wire.h"
#include "kit/process.h"
#include "kit/stack.h"
#include "kit/stack_fixture.h"
#include "kit/wait.h"

namespace truvel::e2e {

namespace dc = daemonclient;
using namespace std::chrono_literals;

using Stack = testkit::StackTest;
using testkit::Stored;

inline std::string BinPath(const std::string& name) {
  return testkit::Binary(name);
}
inline std::string ReadFile(const std::string& path) {
  return testkit::FileText(path);
}

// A child process whose failed start fails the test.
class Child : public testkit::Process {
 public:
  Child(const std::string& bin, const std::vector<std::string>& args,
        const std::string& out, const std::string& err,
        const std::vector<std::string>& env = {})
      : Process(bin, args, out, err, env) {
    EXPECT_TRUE(ok()) << "spawn " << bin << ": " << spawn_error();
  }
};

}  // namespace truvel::e2e
