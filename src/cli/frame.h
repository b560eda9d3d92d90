// The conventions every command follows: its own flag set, usage errors that
// end with status 2 and the usage text, and the seat manifests' folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "cli/env.h"

namespace truvel::cli {

// Marks a wrong invocation (as opposed to a failure of the work). Its text is
// the message; Main prints it with the usage text and exits 2.
struct usageErrorPayload {
  std::string msg;
};
Error usageError(std::string msg);
bool isUsageError(const Error& err);

// A repeatable text flag: each occurrence appends; prints joined by ",".
class stringList : public FlagValue {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// A flag set named "truvel-runtime <command>" writing to env's Stderr.
std::unique_ptr<FlagSet> newFlags(std::string_view command, Env& env);

// Runs the parser. ErrHelp passes through; other parser errors become usage
// errors with the parser's text.
Error parse(FlagSet& fs, const std::vector<std::string>& args);

// The folder of seat manifests for a --config-dir value: the default folder
// when empty, "~" expanded, anything else made absolute.
Result<std::string> configDir(std::string_view flag);

// `text` as one row of a listing: each line feed becomes "; ", and every
// other control character (C0, DEL, C1) is shown escaped, so that a path or
// a value quoted from someone's manifest can neither break the row nor drive
// the terminal of whoever reads it.
std::string oneLine(std::string_view text);

}  // namespace truvel::cli
