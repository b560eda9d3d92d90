// The Antigravity transcript reader over a conversation folder written
// from the input: the input (cut at its first 0x1e byte) is the whole
// transcript, the rest the full one. Reading never fails on what the
// files hold; turns are users' and assistants', sorted by step, each with
// a time; a whole transcript is read from transcript.jsonl, and reading
// the file alone gives the same turns.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "check.h"
#include "transcript/antigravity.h"

using namespace truvel;
using namespace truvel::transcript;
using truvel::fuzz::Check;

namespace {

// A plain write: the reader is what is tested, not the file's durability.
bool Put(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

struct Brain {
  std::string dir;
  Brain() {
    char t[] = "/tmp/truvel-fuzz-brain-XXXXXX";
    Check(::mkdtemp(t) != nullptr, "mkdtemp");
    dir = t;
  }
  ~Brain() {
    std::string logs = AntigravityLogs(dir, "c1");
    ::unlink((logs + "/" + std::string(kTranscript)).c_str());
    ::unlink((logs + "/" + std::string(kTranscriptFull)).c_str());
    ::rmdir(logs.c_str());
    ::rmdir((dir + "/c1/.system_generated").c_str());
    ::rmdir((dir + "/c1").c_str());
    ::rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Brain brain;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\x1e');
  const std::string_view whole = in.substr(0, cut);
  const std::string logs = AntigravityLogs(brain.dir, "c1");
  Check(MkdirAll(logs, 0700).ok(), "mkdir");
  const std::string main = logs + "/" + std::string(kTranscript);
  const std::string full = logs + "/" + std::string(kTranscriptFull);
  Check(Put(main, whole), "write");
  ::unlink(full.c_str());
  if (cut != std::string_view::npos) {
    Check(Put(full, in.substr(cut + 1)), "write");
  }

  auto r = ReadAntigravity(brain.dir, "c1");
  Check(r.has_value(), "a conversation of readable files is refused");
  for (size_t i = 0; i < r->Turns.size(); i++) {
    const Turn& t = r->Turns[i];
    Check(t.Role == "user" || t.Role == "assistant", "a turn of another role");
    Check(t.At != Time{}, "a turn without a time");
    if (i > 0) Check(r->Turns[i - 1].Step <= t.Step, "turns out of order");
  }
  auto alone = ReadAntigravityFile(r->File);
  Check(alone.has_value(), "the file read alone is refused");
  Check(alone->Turns.size() == r->Turns.size(),
        "the file read alone gives other turns");
  for (size_t i = 0; i < r->Turns.size(); i++) {
    Check(alone->Turns[i].Body == r->Turns[i].Body &&
              alone->Turns[i].Role == r->Turns[i].Role &&
              alone->Turns[i].Step == r->Turns[i].Step,
          "the file read alone gives other turns");
  }
  if (r->File == main)
    Check(r->Truncated == false || cut == std::string_view::npos,
          "a cut transcript is read though a full one is there");
  return 0;
}
