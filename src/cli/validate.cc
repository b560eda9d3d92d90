#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "config/manifest.h"

namespace truvel::cli {
namespace {

std::string okLine(const config::Manifest& m) {
  return Sprintf("ok      %s (seat %s, driver %s)\n", oneLine(m.File), m.Seat,
                 m.Driver.Kind);
}

// Whether `dir` lies in a git work tree: it or a folder above it holds a
// .git (a folder, or the file of a linked work tree).
bool inGitTree(std::string dir) {
  for (;;) {
    if (Stat(Join({dir, ".git"}))) return true;
    std::string up = Dir(dir);
    if (up == dir) return false;
    dir = up;
  }
}

// codex refuses to work outside a git repository unless told not to
// check: such a seat loads, yet none of its turns can ever run.
std::string warnings(const config::Manifest& m) {
  if (m.Driver.Kind != "codex") return "";
  const auto& a = m.Driver.Args;
  if (std::find(a.begin(), a.end(), "--skip-git-repo-check") != a.end()) {
    return "";
  }
  if (inGitTree(m.Workspace)) return "";
  return Sprintf(
      "truvel-runtime: warning: seat %s: workspace %s is not in a git "
      "repository, where codex refuses to run: run `git init` there, or add "
      "--skip-git-repo-check to driver.args\n",
      m.Seat, oneLine(m.Workspace));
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
  std::string out, warn;
  if (!fs->Args().empty()) {
    for (const std::string& file : fs->Args()) {
      auto m = config::Load(file);
      if (m) {
        out += okLine(*m);
        warn += warnings(*m);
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
    for (const auto& m : loaded->Manifests) {
      out += okLine(m);
      warn += warnings(m);
    }
    for (const auto& fe : loaded->Errors) {
      out += Sprintf("INVALID %s\n", oneLine(fe.message()));
      invalid++;
    }
    if (loaded->Manifests.empty() && loaded->Errors.empty()) {
      out += Sprintf("no seat manifests in %s\n", *dir);
    }
  }
  if (Error err = env.Stdout->Write(out)) return err;
  if (!warn.empty()) (void)env.Stderr->Write(warn);  // a warning, no failure
  if (invalid > 0) return Errorf("%d invalid manifest(s)", invalid);
  return Error();
}

}  // namespace truvel::cli
