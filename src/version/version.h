// The build's identity, fixed when the program is built.
#pragma once

#include <string>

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
  // "truvel-runtime v0.2.0 (commit ..., built ..., gcc 12.2.0 linux/amd64)"
  std::string String() const;
};

// The identity of this build.
const Info& Get();

}  // namespace truvel::version
