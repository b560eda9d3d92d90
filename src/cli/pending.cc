// Commands whose machinery is not in this build yet. They are routed already
// so that the command line stays stable; each answers with a plain error.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/frame.h"

namespace truvel::cli {
namespace {

Error notYet(std::string_view cmd) {
  return Errorf("%s: not available in this build yet", cmd);
}

}  // namespace

Error attachCmd(const Context&, const Args&, Env&) { return notYet("attach"); }

}  // namespace truvel::cli
