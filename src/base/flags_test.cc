/*
 * Drives FlagSet through Parse and checks what a command sees: the stored values, the leftover
 * arguments and the text written out. newSet builds one fixed set of flags over an Opts and a
 * StringWriter, and kUsage is the exact help that set must print, so a change to either needs the
 * other updated. Table cases build fresh state, since parsed values stay in the Opts and the set.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace truvel {
namespace {

// A repeatable text flag, as commands define one.
class ListValue : public FlagValue {
 public:
  Error Set(std::string_view text) override {
    // This text surfaces at the end of the invalid value complaint checked below.
    if (text.empty()) return Error::New("empty name");
    items.emplace_back(text);
    return Error();
  }
  std::string String() const override {
    std::string s;
    // A comma goes before all but the first item; an empty list gives "", which equals the
    // inherited ZeroString and so hides the default.
    for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
    return s;
  }
  std::vector<std::string> items;
};

struct Opts {
  std::string config_dir, log_level;
  bool json = false, verbose = false;
  Duration drain{};
  int64_t n = 0;
  ListValue seats;
};

// The set keeps pointers into *o and to *out, so both must outlive it; the tests that use it
// declare them first and the set last.
std::unique_ptr<FlagSet> newSet(Opts* o, StringWriter* out) {
  auto fs = std::make_unique<FlagSet>("truvel-runtime run");
  fs->SetOutput(out);
  fs->StringVar(&o->config_dir, "config-dir", "", "the seat manifests' `DIR`");
  fs->StringVar(&o->log_level, "log-level", "info", "log level");
  fs->BoolVar(&o->json, "json", false, "print JSON");
  fs->BoolVar(&o->verbose, "v", false, "verbose");
  fs->DurationVar(&o->drain, "drain-timeout", std::chrono::seconds(30),
                  "how long running turns may finish");
  fs->IntVar(&o->n, "n", 3, "count");
  fs->Var(&o->seats, "seat", "a seat name\n(repeatable)");
  return fs;
}

// Flags appear in name order, not definition order, because formal_ is a sorted map. config-dir,
// json, seat and v show no default, as theirs is the zero value.
const char kUsage[] =
    "Usage of truvel-runtime run:\n"
    "  -config-dir DIR\n"
    "    \tthe seat manifests' DIR\n"
    "  -drain-timeout duration\n"
    "    \thow long running turns may finish (default 30s)\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -log-level string\n"
    "    \tlog level (default \"info\")\n"
    "  -n int\n"
    "    \tcount (default 3)\n"
    "  -seat value\n"
    "    \ta seat name\n"
    "    \t(repeatable)\n"
    "  -v\tverbose\n";

TEST(Flags, ParsesForms) {
  Opts o;
  StringWriter out;
  auto fs = newSet(&o, &out);
  // 0x10 reads as 16 and 1m30s as 90 seconds. pos ends the flags, so the last argument is left
  // over and json stays true.
  Error err = fs->Parse({"--json", "-log-level", "debug", "--seat=a", "-seat",
                         "b", "-drain-timeout=1m30s", "-n", "0x10", "-v=false",
                         "pos", "-json=false"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_EQ(o.seats.String(), "a,b");
  EXPECT_EQ(o.drain, std::chrono::seconds(90));
  EXPECT_EQ(o.n, 16);
  EXPECT_EQ(fs->Args(), (std::vector<std::string>{"pos", "-json=false"}));
  EXPECT_TRUE(fs->WasSet("json"));
  EXPECT_FALSE(fs->WasSet("config-dir"));
  EXPECT_EQ(out.str(), "");
}

TEST(Flags, StopsAtDoubleDashAndLoneDash) {
  // rest is what Args() must return. Only the first -- is swallowed, and a lone - is kept.
  struct Case {
    std::vector<std::string> args, rest;
  } cases[] = {
      {{"--", "-json"}, {"-json"}},
      {{"-json", "--", "--", "x"}, {"--", "x"}},
      {{"-", "-json"}, {"-", "-json"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    ASSERT_TRUE(fs->Parse(c.args).ok());
    EXPECT_EQ(fs->Args(), c.rest);
  }
}

TEST(Flags, ComplaintsThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"-json=maybe"},
       "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-drain-timeout", "soon"},
       "invalid value \"soon\" for flag -drain-timeout: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of "
       "range"},
      {{"-seat="}, "invalid value \"\" for flag -seat: empty name"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    Error err = fs->Parse(c.args);
    EXPECT_EQ(err.message(), c.msg);
    EXPECT_FALSE(Is(err, ErrHelp));
    // The defaults in the usage date from definition time, so one expected string serves every
    // case, whatever was parsed before the failure.
    EXPECT_EQ(out.str(), c.msg + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsage) {
  for (std::string arg : {"-h", "-help", "--h", "--help"}) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    // Help stops parsing at once: -json is never reached, so json keeps its default.
    Error err = fs->Parse({arg, "-json"});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_FALSE(o.json);
  }
}

TEST(Flags, IntSyntax) {
  // want matters only when ok is true. 017 is 15 through the leading-zero octal rule, and 08 fails
  // as 8 is no octal digit.
  struct Case {
    const char* text;
    int64_t want;
    bool ok;
  } cases[] = {
      {"42", 42, true},    {"-42", -42, true},
      {"+7", 7, true},     {"0x1f", 31, true},
      {"017", 15, true},   {"0o17", 15, true},
      {"0b101", 5, true},  {"1_000", 1000, true},
      {"0x_1F", 31, true}, {"-9223372036854775808", INT64_MIN, true},
      {"1__0", 0, false},  {"_1", 0, false},
      {"1_", 0, false},    {"08", 0, false},
      {"", 0, false},      {"-", 0, false},
      {"0x", 0, false},    {"9223372036854775808", 0, false},
  };
  for (const auto& c : cases) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    // The text goes in as a separate argument, so -42 also shows that a dash does not stop a value
    // being taken, and the empty text reaches the parser as a value.
    Error err = fs->Parse({"-n", c.text});
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(o.n, c.want) << c.text;
    }
  }
}

TEST(Flags, BoolWords) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    ASSERT_TRUE(fs->Parse({"-json=" + t}).ok()) << t;
    EXPECT_TRUE(o.json) << t;
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Opts o;
    StringWriter out;
    auto fs = newSet(&o, &out);
    // Setting json to true first makes the false word prove something, as false is also the
    // default.
    ASSERT_TRUE(fs->Parse({"-json", "-json=" + f}).ok()) << f;
    EXPECT_FALSE(o.json) << f;
  }
}

TEST(Flags, DefaultsOnlyWhenNotZero) {
  std::string s, list_default;
  bool b = true;
  Duration d{};
  int64_t n = 0;
  ListValue list;
  // Items are filled in before Var, which reads String() once as the default; hence (default x,y).
  list.items = {"x", "y"};
  FlagSet fs("t");
  fs.StringVar(&s, "s", "", "text");
  fs.BoolVar(&b, "b", true, "on");
  fs.DurationVar(&d, "d", Duration(0), "wait");
  fs.IntVar(&n, "i", 0, "num");
  fs.Var(&list, "l", "names");
  EXPECT_EQ(fs.Defaults(),
            "  -b\ton (default true)\n"
            "  -d duration\n    \twait\n"
            "  -i int\n    \tnum\n"
            "  -l value\n    \tnames (default x,y)\n"
            "  -s string\n    \ttext\n");
}

}  // namespace
}  // namespace truvel
