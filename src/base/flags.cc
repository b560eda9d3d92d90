/*
 * Parses command-line arguments into caller-owned variables and prints the matching help. The
 * typed definitions store the default in the variable, wrap its pointer in a small FlagValue
 * adapter and register that in formal_. Parse copies the arguments and calls parseOne until the
 * flags end or one fails; flags are cut from the front of args_, converted by the adapter's Set
 * and recorded in actual_, so what is left becomes Args(). Bad flags go through failf, which
 * prints the complaint and the usage before returning the error.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace truvel {

// The header's extern declaration gives this const external linkage. Help requests return this
// very node, so callers can test for it with Is.
const Error ErrHelp = Error::New("flag: help requested");

namespace {

// Set errors of the built-in kinds; the flag package reports only these.
const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return Error();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// strconv.ParseBool's words.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override {
    bool v = false;
    bool ok = parseBool(text, &v);
    *p_ = v;  // a bad word clears the flag, as Go's does
    return ok ? Error() : errParse;
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// Whether underscores in a base-prefixed or decimal literal only separate
// digits (strconv's underscoreOK).
bool underscoreOK(std::string_view s) {
  // saw remembers the kind of the last character: ^ for the start, 0 for a digit or base prefix, _
  // for an underscore, ! for anything else. An underscore is accepted only directly after 0, and
  // only a digit may follow it.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return char(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit lets 0x_1F through, while _1 still fails because saw is ^.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): sign, then 0x / 0o / 0b / leading-0 octal or
// decimal, underscores between digits.
Error parseInt(std::string_view s0, int64_t* out) {
  // s0 keeps the sign and prefix for underscoreOK, which needs to see them; s is consumed.
  std::string_view s = s0;
  if (s.empty()) return errParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return errParse;
  int base = 10;
  // A prefix counts only with something after it. 0x alone falls to the octal branch, where x has
  // digit value 33 and fails; 08 fails there too, and a single 0 stays decimal.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() > 1) {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return errParse;
    }
    if (d >= base) return errParse;
    // Go stops at the first overflow, before looking further.
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return errRange;
    v = v * uint64_t(base) + uint64_t(d);
  }
  if (underscores && !underscoreOK(s0)) return errParse;
  // A negative magnitude may reach 2^63, one more than a positive one, so -9223372036854775808
  // fits and 9223372036854775808 is out of range. The negation is done unsigned to avoid signed
  // overflow.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (v > limit) return errRange;
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return Error();
}

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // Parsing into a local leaves the caller's variable untouched on failure, unlike BoolValue.
    int64_t v = 0;
    Error e = parseInt(text, &v);
    if (e) return e;
    *p_ = v;
    return Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    // Whatever ParseDuration reports is replaced, so the user sees the same short parse error as
    // for other kinds.
    if (!d) return errParse;
    *p_ = *d;
    return Error();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Duration* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::SetOutput(Writer* out) { out_ = out; }

void FlagSet::write(std::string_view s) {
  if (out_ != nullptr) {
    (void)out_->Write(s);
  } else {
    FdWriter err(2);
    (void)err.Write(s);
  }
}

void FlagSet::define(FlagValue* value, std::string name, std::string usage) {
  if (formal_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(),
                 name.c_str());
    std::abort();
  }
  // The default is captured as text now, so the flag list keeps showing it after Parse changes the
  // variable. name is copied here because it is moved into the map key next.
  Flag f{name, std::move(usage), value, value->String()};
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def,
                        std::string usage) {
  *p = std::move(def);
  // formal_ holds raw pointers; heap allocation keeps each adapter at a fixed address when owned_
  // grows.
  owned_.push_back(std::make_unique<StringValue>(p));
  define(owned_.back().get(), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  owned_.push_back(std::make_unique<BoolValue>(p));
  define(owned_.back().get(), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def,
                     std::string usage) {
  *p = def;
  owned_.push_back(std::make_unique<IntValue>(p));
  define(owned_.back().get(), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def,
                          std::string usage) {
  *p = def;
  owned_.push_back(std::make_unique<DurationValue>(p));
  define(owned_.back().get(), std::move(name), std::move(usage));
}

void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  define(value, std::move(name), std::move(usage));
}

bool FlagSet::WasSet(std::string_view name) const {
  // Presence is what counts, not the value: -v=false still makes WasSet("v") true.
  return actual_.find(name) != actual_.end();
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (Error e = it->second.value->Set(value)) return e;
  actual_[std::string(name)] = true;
  return Error();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A `backquoted` word in the help names the value and loses its quotes.
    std::string usage = flag.usage;
    std::string type;
    bool quoted = false;
    size_t i = usage.find('`');
    if (i != std::string::npos) {
      size_t j = usage.find('`', i + 1);
      if (j != std::string::npos) {
        type = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + type + usage.substr(j + 1);
        quoted = true;
      }
    }
    if (!quoted) type = flag.value->IsBoolFlag() ? "" : flag.value->TypeName();
    if (!type.empty()) line += " " + type;
    // One-letter boolean flags keep their help on the same line.
    if (line.size() <= 4) {
      // Two spaces, the dash and one letter make exactly 4 characters, as in "  -v"; a value name
      // would make the line longer.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (flag.def != flag.value->ZeroString()) {
      if (flag.value->QuoteDefault()) {
        line += Sprintf(" (default %q)", flag.def);
      } else {
        line += Sprintf(" (default %s)", flag.def);
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() { write(Defaults()); }

void FlagSet::Usage() {
  if (name_.empty()) {
    write("Usage:\n");
  } else {
    write("Usage of " + name_ + ":\n");
  }
  PrintDefaults();
}

Error FlagSet::failf(std::string msg) {
  // msg is printed first and moved only at the end, so the output and the returned error carry the
  // same text.
  write(msg + "\n");
  Usage();
  return Error::New(std::move(msg));
}

// True means one flag was consumed and Parse should call again. False means stop: *err is empty at
// the normal end of the flags and set on failure.
bool FlagSet::parseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, because the erase calls below destroy args_[0].
  const std::string s = args_[0];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = failf(Sprintf("bad flag syntax: %s", s));
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // For json=false this finds index 4, giving value false and name json. Later = signs stay in the
  // value, and -seat= counts as having an empty value.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no flag by that name, so a program may use -h itself.
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp;
      return false;
    }
    *err = failf(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  FlagValue* fv = it->second.value;
  // The next argument is never taken for a boolean: -json false sets json to true, then stops at
  // false as the first positional argument.
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (Error e = fv->Set(value)) {
        *err = failf(
            Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else if (Error e = fv->Set("true")) {
      *err = failf(Sprintf("invalid boolean flag %s: %v", name, e));
      return false;
    }
  } else {
    // The next argument is taken even when it starts with a dash, which lets -n -42 work.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = failf(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    if (Error e = fv->Set(value)) {
      *err =
          failf(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // parseOne erases from this copy, so after an error it holds the unparsed rest; flags handled
  // before the error keep their new values.
  args_ = args;
  for (;;) {
    Error err;
    if (parseOne(&err)) continue;
    return err;
  }
}

}  // namespace truvel
