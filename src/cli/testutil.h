// Shared pieces of the command tests: running Main with captured streams,
// and a scratch folder of manifests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/main.h"

namespace truvel::cli::testutil {

struct Outcome {
  int code;
  std::string out, err;
};

// Main with the given arguments, empty standard input and captured output.
inline Outcome Run(const std::vector<std::string>& args) {
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  Env env;
  env.Stdout = out;
  env.Stderr = err;
  env.Stdin = std::make_shared<StringReader>("");
  int code = Main(Context::Background(), args, env);
  return {code, out->str(), err->str()};
}

// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cli-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to `name` in the folder with `mode`; returns the path.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// A valid exec manifest for `seat` working in `workspace`.
inline std::string Manifest(const std::string& seat,
                            const std::string& workspace) {
  return "version: 1\nseat: " + seat +
         "\nscope: demo\ndriver:\n  kind: exec\n  command: /bin/sh\n"
         "workspace: " +
         workspace + "\n";
}

}  // namespace truvel::cli::testutil
