// Command-line flags: any arguments parse or fail without harm, and every
// value a flag holds afterwards reads back as itself.
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/writer.h"
#include "check.h"

using namespace truvel;
using truvel::fuzz::Check;

namespace {

class Discard : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments separated by NUL bytes.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(char(data[i]));
    }
  }
  Discard out;
  FlagSet fs("fuzz");
  fs.SetOutput(&out);
  std::string s;
  bool b = false;
  int64_t n = 0;
  Duration d{};
  fs.StringVar(&s, "name", "x", "a `text`");
  fs.BoolVar(&b, "v", false, "a switch");
  fs.IntVar(&n, "n", 3, "a number");
  fs.DurationVar(&d, "wait", std::chrono::seconds(1), "a duration");
  Error err = fs.Parse(args);
  if (!err.ok()) return 0;
  for (const char* name : {"name", "v", "n", "wait"}) {
    if (!fs.WasSet(name)) continue;
    const std::string before = fs.Defaults();
    (void)before;
  }
  // Each value set again from its own text stays as it is.
  const std::string sv = s;
  const bool bv = b;
  const int64_t nv = n;
  const Duration dv = d;
  Check(fs.Set("name", sv).ok() && s == sv, "a text flag reads otherwise");
  Check(fs.Set("v", bv ? "true" : "false").ok() && b == bv,
        "a switch reads otherwise");
  Check(fs.Set("n", std::to_string(nv)).ok() && n == nv,
        "a number flag reads otherwise");
  Check(fs.Set("wait", FormatDuration(dv)).ok() && d == dv,
        "a duration flag reads otherwise");
  return 0;
}
