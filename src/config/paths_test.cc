// The helpers other parts call directly: paths, folders, sizes, loopback.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "config/manifest.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

// Sets environment variables for one test and puts them back after.
class EnvGuard {
 public:
  // A null value removes the variable, which is a different case from setting it to an empty
  // string.
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the old value. A second save would record the test's own
    // value, and the destructor would then restore that one.
    if (!saved_.count(name)) {
      const char* old = ::getenv(name);
      // nullopt records that the variable was absent, so the destructor removes it instead of
      // leaving it empty. The value is copied because a later setenv may invalidate what getenv
      // returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ExpandPath, Table) {
  EnvGuard env;
  env.Set("HOME", "/home/ann");
  struct Case {
    std::string in, want, err;
  };
  // A message quotes the path as it stands when the check fails: ~/.. is already /home/ann/.. by
  // then, while ~bob/work is still as written. The NUL row states its length of 4, since a plain
  // literal would end at /a.
  std::vector<Case> cases = {
      {"~", "/home/ann", ""},
      {"~/", "/home/ann", ""},
      {"~/work/./a/", "/home/ann/work/a", ""},
      {"/srv//work/", "/srv/work", ""},
      {"/", "/", ""},
      {"/a/...", "/a/...", ""},
      {"", "", "empty"},
      {"~bob/work", "", "\"~bob/work\": ~ expands to your own home alone"},
      {"work", "", "\"work\": an absolute path, or one under ~/"},
      {"./work", "", "\"./work\": an absolute path, or one under ~/"},
      {"/srv/../etc", "", "\"/srv/../etc\": no .. segments"},
      {"~/..", "", "\"/home/ann/..\": no .. segments"},
      {"/srv/*", "", "\"/srv/*\": no wildcards or variables"},
      {"$HOME/x", "", "\"$HOME/x\": no wildcards or variables"},
      {"/a{b}", "", "\"/a{b}\": no wildcards or variables"},
      {std::string("/a\0b", 4), "", "\"/a\\x00b\": no wildcards or variables"},
  };
  for (const auto& c : cases) {
    auto r = ExpandPath(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test here on a failure, so the next line does not read a value that is
      // not there.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  env.Set("HOME", nullptr);
  auto r = ExpandPath("~/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "$HOME is not defined");
  EXPECT_TRUE(ExpandPath("/x"));  // no home needed
  // The home lookup accepts a relative folder. The refusal comes from the absolute-path check that
  // follows it, hence rel/x in the message.
  env.Set("HOME", "rel");
  r = ExpandPath("~/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "\"rel/x\": an absolute path, or one under ~/");
}

TEST(Folders, XdgAndHome) {
  EnvGuard env;
  env.Set("HOME", "/home/ann");
  struct Case {
    const char* config;
    const char* state;
    std::string seats, runtime;
  };
  // The rows cover both variables unset, both absolute, and then a relative and an empty value,
  // which fall back to the home folder alike. The slash that ends /xdg/c/ is not doubled in the
  // result.
  std::vector<Case> cases = {
      {nullptr, nullptr, "/home/ann/.config/truvel/seats",
       "/home/ann/.local/state/truvel/runtime"},
      {"/xdg/c/", "/xdg/s", "/xdg/c/truvel/seats", "/xdg/s/truvel/runtime"},
      {"rel/c", "", "/home/ann/.config/truvel/seats",
       "/home/ann/.local/state/truvel/runtime"},
  };
  for (const auto& c : cases) {
    env.Set("XDG_CONFIG_HOME", c.config);
    env.Set("XDG_STATE_HOME", c.state);
    auto d = DefaultDir();
    auto st = StateDir();
    ASSERT_TRUE(d && st);
    EXPECT_EQ(*d, c.seats);
    EXPECT_EQ(*st, c.runtime);
  }
  // With no variable and no home there is nothing left to try, and the error of the home lookup
  // comes through unchanged.
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  auto d = DefaultDir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "$HOME is not defined");
  // HOME is still unset here, so this passes only if an absolute state folder is used without a
  // home lookup.
  env.Set("XDG_STATE_HOME", "/s");
  EXPECT_EQ(*StateDir(), "/s/truvel/runtime");
}

TEST(ParseSize, Table) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  const std::string kForm = "bytes, or a number with K, M, G or T, such as 4G";
  // The ceiling is 2^62. T shifts by 40 bits, so the largest count is 2^62 >> 40 = 4194304, and
  // 4194305T is one too many. A number of 14 digits fails on its form before its size is looked
  // at, which is why it gets the other message.
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"1048576", 1048576, ""},
      {"1K", 1024, ""},
      {"32M", 33554432, ""},
      {"4G", int64_t(4) << 30, ""},
      {"1T", int64_t(1) << 40, ""},
      {"9999999999999", 9999999999999, ""},
      {"4194304T", int64_t(1) << 62, ""},
      {"4194305T", 0, "too large"},
      {"5000000T", 0, "too large"},
      {"10000000000000", 0, kForm},  // 14 digits
      {"4g", 0, kForm},
      {"4GB", 0, kForm},
      {"4 G", 0, kForm},
      {"-1", 0, kForm},
      {"", 0, kForm},
      {"1.5G", 0, kForm},
      {"4G\n", 0, kForm},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(CheckLoopback, Table) {
  struct Case {
    std::string in, err;  // err: the message after the quoted input
  };
  const std::string kLoop =
      ": a loopback address alone (127.0.0.1, ::1, localhost)";
  // The rows run from accepted addresses to texts with no host:port split, then bad ports, then
  // hosts that are not loopback. Ports go from 1 to 65535, so 0 and 65536 are the nearest
  // refusals. The name must be exactly localhost: capitals or a final dot are refused.
  std::vector<Case> cases = {
      {"127.0.0.1:8080", ""},
      {"127.255.0.9:1", ""},
      {"localhost:65535", ""},
      {"[::1]:80", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"localhost", ": host:port"},
      {"[::1]", ": host:port"},
      {"::1:80", ": host:port"},
      {"[::1]x:80", ": host:port"},
      {"localhost:0", ": bad port"},
      {"localhost:65536", ": bad port"},
      {"localhost:", ": bad port"},
      {"localhost:+80", ": bad port"},
      {"localhost:http", ": bad port"},
      {"10.0.0.5:80", kLoop},
      {"LOCALHOST:80", kLoop},
      {"localhost.:80", kLoop},
      {"example.com:443", kLoop},
      {":80", kLoop},
      {"[::2]:80", kLoop},
      {"127.0.0.01:80", kLoop},
      {"[fe80::1%lo]:80", kLoop},
  };
  for (const auto& c : cases) {
    Error e = CheckLoopback(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.in << ": " << e.message();
    } else {
      // Plain quotes are enough to rebuild the message, because no input in the table holds a
      // character that quoting would escape.
      EXPECT_EQ(e.message(), "\"" + c.in + "\"" + c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace truvel::config
