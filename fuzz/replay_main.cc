// Runs a fuzz target over files, without libFuzzer: each argument is a file
// or a folder whose files (sorted by name) are fed to the target one by one.
// The normal build links every target with this, so that a target that no
// longer compiles, or a saved crash input that crashes again, fails the
// tests. A missing folder is no input, not a failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  // Named before it runs: a crash leaves the culprit on the last line.
  std::fprintf(stderr, "replay: %s\n", p.c_str());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = replay(f) && ok;
        runs++;
      }
    } else if (fs::exists(arg, ec)) {
      ok = replay(arg) && ok;
      runs++;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", runs);
  return ok ? 0 : 1;
}
