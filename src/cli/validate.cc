/*
 * Checks seat manifests, either the files named as arguments or a whole directory, and reports a
 * row for each. A manifest that fails to load becomes a row and a count, so the others are still
 * checked. A directory that cannot be resolved or read ends the command with no report.
 */
#include <string>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "config/manifest.h"

namespace truvel::cli {
namespace {

std::string okLine(const config::Manifest& m) {
  return Sprintf("ok      %s (seat %s, driver %s)\n", oneLine(m.File), m.Seat,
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
        out += Sprintf("INVALID %s\n", oneLine(m.error().message()));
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
      out += Sprintf("INVALID %s\n", oneLine(fe.message()));
      invalid++;
    }
    if (loaded->Manifests.empty() && loaded->Errors.empty()) {
      out += Sprintf("no seat manifests in %s\n", *dir);
    }
  }
  // The report is written before the count becomes an error, so the rows show even when the
  // command fails: one bad file of three gives three rows, then "1 invalid manifest(s)".
  if (Error err = env.Stdout->Write(out)) return err;
  if (invalid > 0) return Errorf("%d invalid manifest(s)", invalid);
  return Error();
}

}  // namespace truvel::cli
