#include "cli/frame.h"

#include "base/fs.h"
#include "config/manifest.h"

namespace truvel::cli {

Error usageError(std::string msg) {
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
  if (!err || Is(err, ErrHelp)) return err;
  return usageError(err.message());
}

Result<std::string> configDir(std::string_view flag) {
  if (flag.empty()) return config::DefaultDir();
  if (flag.starts_with("~")) return config::ExpandPath(flag);
  return Abs(flag);
}

std::string oneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') {
      out += "; ";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // C1 control
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace truvel::cli
