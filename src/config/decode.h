// Strict decoding of a manifest document tree into a zeroed Manifest: a key
// that the records do not name is an error, and so is a value of the wrong
// shape. Shape errors are collected and reported together, one per line,
// each with its line; a malformed duration ends decoding at once.
#pragma once

#include "base/error.h"
#include "config/manifest.h"
#include "config/yaml.h"

namespace truvel::config {

// Decodes `root` (a mapping, or null for an empty document) into `*m`.
Error decodeManifest(const yaml::Node& root, Manifest* m);

}  // namespace truvel::config
