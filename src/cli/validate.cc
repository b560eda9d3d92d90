#include <string>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "config/manifest.h"

namespace truvel::cli {
namespace {

// `text` as one row of the report (oneLine), with every other control
// character (C0, DEL, C1) shown escaped, so that a path or a value quoted
// from someone's manifest can neither break the row nor drive the terminal
// of whoever runs the check.
std::string row(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c != '\n' && (c < 0x20 || c == 0x7f)) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return oneLine(out);
}

std::string okLine(const config::Manifest& m) {
  return Sprintf("ok      %s (seat %s, driver %s)\n", row(m.File), m.Seat,
                 m.Driver.Kind);
}

}  // namespace

Error validateCmd(const Context&, const Args& args, Env& env) {
  auto fs = newFlags("validate", env);
  std::string dirFlag;
  fs->StringVar(&dirFlag, "config-dir", "",
                "the seat manifests' directory (default "
                "~/.config/truvel/seats)");
  if (Error err = parse(*fs, args)) return err;

  int invalid = 0;
  std::string out;
  if (!fs->Args().empty()) {
    for (const std::string& file : fs->Args()) {
      auto m = config::Load(file);
      if (m) {
        out += okLine(*m);
      } else {
        out += Sprintf("INVALID %s\n", row(m.error().message()));
        invalid++;
      }
    }
  } else {
    auto dir = configDir(dirFlag);
    if (!dir) return dir.error();
    auto loaded = config::LoadDir(*dir);
    if (!loaded) return loaded.error();
    for (const auto& m : loaded->Manifests) out += okLine(m);
    for (const auto& fe : loaded->Errors) {
      out += Sprintf("INVALID %s\n", row(fe.message()));
      invalid++;
    }
    if (loaded->Manifests.empty() && loaded->Errors.empty()) {
      out += Sprintf("no seat manifests in %s\n", *dir);
    }
  }
  if (Error err = env.Stdout->Write(out)) return err;
  if (invalid > 0) return Errorf("%d invalid manifest(s)", invalid);
  return Error();
}

}  // namespace truvel::cli
