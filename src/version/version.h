// The build's identity, fixed when the program is built (the commit and
// date at build time, not when the build was configured).
#pragma once

#include <string>
#include <string_view>

namespace truvel::version {

struct Info {
  std::string Version;    // release name, e.g. "v0.2.0"
  std::string Commit;     // 40 hex digits
  std::string Date;       // RFC 3339, UTC, trailing "Z"
  std::string Toolchain;  // JSON key "gcc": the compiler that built it
  std::string OS;         // "linux"
  std::string Arch;       // "amd64"

  // One compact JSON object, keys version, commit, date, gcc, os, arch.
  std::string ToJson() const;
  // "<program> v0.2.0 (commit ..., built ..., gcc 12.2.0 linux/amd64)":
  // each program names itself.
  std::string String(std::string_view program) const;
};

// The identity of this build.
const Info& Get();

}  // namespace truvel::version
