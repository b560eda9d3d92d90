// What `run` reads again at a reload.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/manifest.h"

namespace truvel::cli {

// The manifests folder `dir` loaded again, each refused file logged as at
// the start, and the valid manifests narrowed to the `wanted` seats (all
// when empty). Error "seat manifests: %w" when the folder cannot be read.
Result<config::Loaded> reloadManifests(const std::string& dir,
                                       const std::vector<std::string>& wanted,
                                       const Logger& log);

}  // namespace truvel::cli
