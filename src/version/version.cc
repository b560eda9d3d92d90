/*
 * Gathers the values fixed at build time into one shared Info and renders it as JSON or as a line
 * of text.
 */
#include "version/version.h"

#include "base/format.h"
#include "base/json.h"
#include "version/build_info.h"

namespace truvel::version {

// Built on the first call, which the language makes safe across threads; the reference stays good
// for the rest of the run.
const Info& Get() {
  static const Info info{TRUVEL_BUILD_VERSION, TRUVEL_BUILD_COMMIT,
                         TRUVEL_BUILD_DATE,    "gcc " __VERSION__,
                         TRUVEL_BUILD_OS,      TRUVEL_BUILD_ARCH};
  return info;
}

std::string Info::ToJson() const {
  Json j;
  j["version"] = Version;
  j["commit"] = Commit;
  j["date"] = Date;
  j["gcc"] = Toolchain;
  j["os"] = OS;
  j["arch"] = Arch;
  return DumpCompact(j);
}

std::string Info::String(std::string_view program) const {
  return Sprintf("%s %s (commit %s, built %s, %s %s/%s)", program, Version,
                 Commit, Date, Toolchain, OS, Arch);
}

}  // namespace truvel::version
