// The journal's Open of arbitrary bytes: what Open rewrote reopens to the
// same file and the same state.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fs.h"
#include "check.h"
#include "journal/journal.h"

using namespace truvel;
using namespace truvel::journal;
using truvel::fuzz::Check;

namespace {

std::string dir() {
  static const std::string d = [] {
    // Memory-backed when there is such a folder: each open syncs the file
    // and its folder, which is all the time a disk would take.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string t =
        (base / ("journal-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(t);
    return t;
  }();
  return d;
}

struct State {
  std::string file;
  std::vector<std::string> facts;
};

// What the journal tells of every id and thread its file names.
State state(Journal& j, const std::string& path) {
  State s;
  auto text = ReadFile(path);
  Check(text.has_value(), "the rewritten journal cannot be read");
  s.file = *text;
  std::set<std::string> ids, threads;
  size_t start = 0;
  while (start < s.file.size()) {
    size_t nl = s.file.find('\n', start);
    auto r = DecodeRecord(std::string_view(s.file).substr(start, nl - start));
    Check(r.has_value(), "a rewritten line does not decode");
    ids.insert(r->MsgID);
    if (!r->ThreadID.empty()) threads.insert(r->ThreadID);
    start = nl + 1;
  }
  for (const std::string& id : ids) {
    auto last = j.Last(id);
    s.facts.push_back(id + "=" + (last ? *EncodeRecord(*last) : "none"));
  }
  for (const std::string& t : threads) {
    auto a = j.ArchiveOf(t);
    s.facts.push_back(t + ":" + j.ResumeID(t) + "/" +
                      (a ? a->ID + "#" + std::to_string(a->Next) : "none"));
  }
  std::set<std::string> orphans;
  for (const Record& r : j.Orphans()) orphans.insert(*EncodeRecord(r));
  for (const std::string& o : orphans) s.facts.push_back("open " + o);
  auto [n, until] = j.TurnsInWindow();
  s.facts.push_back(std::to_string(n) + "@" + std::to_string(UnixNano(until)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string d = dir();
  const std::string path = d + "/ops.jsonl";
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // Near the seeds' times, so that both sides of the cut-off are reached.
  FakeClock clock(FromUnix(1717243200));  // 2024-06-01T12:00:00Z
  State first, second;
  {
    auto j = Journal::Open(d, "ops", &clock);
    if (!j) return 0;  // a line over the limit
    first = state(**j, path);
    Check((*j)->Close().ok(), "close");
  }
  {
    auto j = Journal::Open(d, "ops", &clock);
    Check(j.has_value(), "a rewritten journal does not open");
    second = state(**j, path);
    Check((*j)->Close().ok(), "close");
  }
  Check(second.file == first.file, "a rewritten journal rewrites otherwise");
  Check(second.facts == first.facts, "a rewritten journal reopens otherwise");
  return 0;
}
