// What tests and benchmarks of every folder share around the process: a
// scratch folder that goes with its owner, an environment variable set for
// one scope, and the one generous limit for waiting on an event.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/duration.h"

namespace truvel::testkit {

// How long a test waits for something that happens in milliseconds when
// all is well: long enough for a loaded machine under a sanitizer.
inline constexpr Duration kPatience = std::chrono::seconds(30);

// A fresh folder (mode 0700) in `parent`, else $TMPDIR, else /tmp, removed
// with all it holds when the object goes. Aborts when none can be made:
// nothing of a test could run without it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "truvel",
                   std::string parent = "") {
    if (parent.empty()) {
      const char* t = std::getenv("TMPDIR");
      parent = t && *t ? t : "/tmp";
    }
    std::string tmpl = parent + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;  // what cannot be removed stays; nothing to tell
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope,
// and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace truvel::testkit
