// What the scripted workers here record of a process (its arguments, its
// environment as the kernel holds it) is a list of words, each ended by a
// NUL, since a word may hold any other byte.
#pragma once

#include <string>
#include <vector>

namespace truvel::testkit {

// The words of such a record, in their order.
inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    if (z == std::string::npos) z = s.size();
    out.push_back(s.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

}  // namespace truvel::testkit
