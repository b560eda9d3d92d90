/*
 * Turns command-line text into flags, folders and printable rows, and marks wrong invocations by
 * the payload type inside the Error. That type, not the message, is what isUsageError looks for.
 */
#include "cli/frame.h"

#include "base/fs.h"
#include "base/strings.h"
#include "config/manifest.h"

namespace truvel::cli {

Error usageError(std::string msg) {
  // Copied first, because msg is moved into the payload in the same call that needs its text.
  std::string text = msg;
  return Error::Typed(usageErrorPayload{std::move(msg)}, std::move(text));
}

bool isUsageError(const Error& err) {
  return As<usageErrorPayload>(err) != nullptr;
}

Error stringList::Set(std::string_view text) {
  values_.emplace_back(text);
  return Error();
}

std::string stringList::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); i++) {
    if (i) out += ",";
    out += values_[i];
  }
  return out;
}

std::unique_ptr<FlagSet> newFlags(std::string_view command, Env& env) {
  auto fs = std::make_unique<FlagSet>("truvel-runtime " + std::string(command));
  fs->SetOutput(env.Stderr.get());
  return fs;
}

Error parse(FlagSet& fs, const std::vector<std::string>& args) {
  Error err = fs.Parse(args);
  // Help stays unmarked, so isUsageError is false for it and callers can tell it apart.
  if (!err || Is(err, ErrHelp)) return err;
  return usageError(err.message());
}

Result<std::string> configDir(std::string_view flag) {
  if (flag.empty()) return config::DefaultDir();
  if (flag.starts_with("~")) return config::ExpandPath(flag);
  return Abs(flag);
}

std::string oneLine(std::string_view text) {
  return EscapeControls(text, LineBreaks::kJoin);
}

}  // namespace truvel::cli
