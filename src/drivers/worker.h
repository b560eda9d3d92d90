// What every driver shares for running workers: the environment they get,
// their launcher Spec, and the run of one worker per turn with bounded
// capture of its output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/writer.h"
#include "config/manifest.h"
#include "drivers/driver.h"
#include "platform/launcher.h"

namespace truvel::drivers {

// The most standard output kept of one worker (4 MiB).
inline constexpr size_t kMaxStdout = 4194304;
// The standard error tail kept of one worker (8 KiB).
inline constexpr size_t kStderrTail = 8192;

// The environment of every worker: the inherited entries worth keeping
// (locale, paths, terminal, user, XDG folders, the session bus), then the
// seat session's facts, then the manifest's env, deduplicated.
std::vector<std::string> WorkerEnv(const std::vector<std::string>& inherited,
                                   const config::Manifest& m, const Turn& t);

// One entry per name (the text before the first "="): the first entry of a
// name keeps its place, later ones replace its text.
std::vector<std::string> dedupeEnv(const std::vector<std::string>& env);

// This process's environment as it is now.
std::vector<std::string> processEnv();

// The part every driver holds: the seat's manifest, the launcher and the
// seat's logger.
struct proc {
  config::Manifest m;
  std::shared_ptr<platform::Launcher> l;
  Logger log;

  // The launcher's Spec for one worker of turn `t`. The reader and sinks
  // are not owned.
  platform::Spec spec(const std::vector<std::string>& args, Reader* in,
                      const Turn& t, Writer* out, Writer* err) const;

  struct Output {
    std::string Stdout;  // at most kMaxStdout bytes
    std::string Stderr;  // the last kStderrTail bytes
    Error Err;           // passed through exitError
  };
  // Launches one worker with `input` as its standard input and waits for
  // its group to end. The output is returned even with an error.
  Output run(const Context& ctx, const std::vector<std::string>& args,
             const Turn& t, std::string_view input) const;
};

}  // namespace truvel::drivers
