// unit_gen runtime|daemon BIN: prints the user unit that packaging
// installs for the program BIN: the runtime's (the unit `service install`
// writes, under a comment of its own) or the daemon's.
#include <cstdio>
#include <string>

#include "platform/service.h"

int main(int argc, char** argv) {
  using namespace truvel::platform;
  std::string kind = argc == 3 ? argv[1] : "";
  if (kind != "runtime" && kind != "daemon") {
    std::fprintf(stderr, "usage: unit_gen runtime|daemon BIN\n");
    return 2;
  }
  std::string text;
  if (kind == "runtime") {
    text = SystemdUnit(argv[2], {"run"}, "");
    text =
        "# Installed with truvel-runtime. `truvel-runtime service install` "
        "writes your own copy\n# into ~/.config/systemd/user, which "
        "takes precedence over this one.\n" +
        text.substr(text.find('\n') + 1);
  } else {
    text = DaemonUnit(argv[2], {"daemon"}, "");
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0
                                                                         : 1;
}
