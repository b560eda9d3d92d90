// What the fuzz targets share: an invariant check that stops the run with
// the broken invariant's name, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace truvel::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace truvel::fuzz
