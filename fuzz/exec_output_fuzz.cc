// An exec worker's output: read as a structured answer, the answer written
// back as the worker's JSON reads as the same answer.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "drivers/exec.h"

using namespace truvel;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  drivers::Result res = drivers::parseExecOutput(out);
  Check(res.Text.size() <= 65536 + 256, "the answer is not bounded");
  if (res.Kind.empty() && res.Reason.empty() && res.Path.empty() &&
      res.Artifacts.empty()) {
    return 0;  // plain text, or an object of text alone
  }
  Json j = Json::object();
  j["kind"] = res.Kind;
  j["text"] = res.Text;
  j["reason"] = res.Reason;
  j["path"] = res.Path;
  Json list = Json::array();
  for (const auto& a : res.Artifacts) list.push_back(a);
  j["artifacts"] = list;
  drivers::Result back = drivers::parseExecOutput(DumpCompact(j));
  Check(back == res, "an answer reads back as another");
  return 0;
}
