// Command-line flags, parsed as Go's flag package does with ContinueOnError:
// one or two dashes; "-name value" or "-name=value"; a boolean flag takes no
// separate value ("-json", "-json=false"); parsing stops at the first
// argument that is not a flag, or after "--". A bad flag is written to the
// set's output as its complaint, then "Usage of <name>:" and the flag list,
// and the complaint comes back as the error text. -h / -help (unless
// defined) print the usage and return ErrHelp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"

namespace truvel {

// "flag: help requested".
extern const Error ErrHelp;

// A flag's value. Set parses one occurrence; String gives the current value
// as text (used for the default shown in the flag list).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean flags take no separate value.
  virtual bool IsBoolFlag() const { return false; }
  // The word after the flag name in the list when the help text has no
  // `backquoted` name ("string", "int", "duration"; "value" for others).
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value: a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether the default is shown quoted, as for text flags.
  virtual bool QuoteDefault() const { return false; }
};

class FlagSet {
 public:
  // `name` is used in "Usage of <name>:". Output goes to standard error
  // until SetOutput.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // `out` must outlive the set (nullptr: standard error).
  void SetOutput(Writer* out);
  const std::string& name() const { return name_; }

  // Defines a flag storing into `*p`, which is set to the default now and
  // must outlive the set. Defining a name twice aborts (a programming error).
  void StringVar(std::string* p, std::string name, std::string def,
                 std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def,
                   std::string usage);
  // A custom value; its current String() is the default. `value` must
  // outlive the set.
  void Var(FlagValue* value, std::string name, std::string usage);

  // Parses `args` (without the program or command name). On error the
  // complaint and the usage were written to the output.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool WasSet(std::string_view name) const;
  // Sets a defined flag as if given on the command line.
  Error Set(std::string_view name, std::string_view value);

  // Writes "Usage of <name>:\n" and the flag list.
  void Usage();
  // Writes the flag list: per flag, in name order, "  -name type" then
  // "\n    \t" and the help text (its newlines indented the same way), then
  // " (default ...)" unless the default is the zero value.
  void PrintDefaults();
  // The flag list as text.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value;
    std::string def;
  };
  void define(FlagValue* value, std::string name, std::string usage);
  Error failf(std::string msg);
  void write(std::string_view s);
  // Parses one flag at args_[0]; false when the flags have ended.
  bool parseOne(Error* err);

  std::string name_;
  Writer* out_ = nullptr;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
};

}  // namespace truvel
