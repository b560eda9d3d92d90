// Fixtures for the manifest tests: a scratch folder holding a workspace and
// an executable, and manifests that are valid until a test breaks them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/fs.h"
#include "gtest/gtest.h"

namespace truvel::config::testing {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    workspace_ = dir_ + "/ws";
    ::mkdir(workspace_.c_str(), 0755);
    exe_ = Write("agent", "#!/bin/sh\necho hi\n", 0755);
  }
  ~Scratch() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = ::system(cmd.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& exe() const { return exe_; }

  // Writes `name` under the scratch folder with exactly `mode`.
  std::string Write(const std::string& name, const std::string& data,
                    mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A valid exec manifest for `seat`, followed by `extra` lines.
  std::string Manifest(const std::string& seat = "mail",
                       const std::string& extra = "") const {
    return "version: 1\nseat: " + seat +
           "\nscope: team\ndriver:\n  kind: exec\n  command: " + exe_ +
           "\nworkspace: " + workspace_ + "\n" + extra;
  }

 private:
  std::string dir_, workspace_, exe_;
};

}  // namespace truvel::config::testing
