// What the supervisor's test fixtures share: a manifest that needs
// nothing on disk, and reading the captured log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/manifest.h"

namespace truvel::supervisor::testing {

using namespace std::chrono_literals;

// A manifest that needs nothing on disk (the drivers are made by the
// harness's factory unless a test says otherwise).
inline config::Manifest TestManifest(const std::string& seat) {
  config::Manifest m;
  m.Version = 1;
  m.Seat = seat;
  m.Scope = "team";
  m.Driver.Kind = "exec";
  m.Driver.Command = "/bin/true";
  m.Workspace = "/tmp";
  m.AckWait = 300s;
  m.PresenceInterval = 1h;
  m.Limits.TurnTimeout = 30min;
  m.Limits.MaxTurnsPerHour = 20;
  return m;
}

// The value of `key` in one log line ("" when absent), unquoted.
inline std::string LogAttr(const std::string& line, const std::string& key) {
  std::string pat = " " + key + "=";
  size_t at = line.find(pat);
  if (at == std::string::npos) return "";
  size_t i = at + pat.size();
  std::string v;
  if (i < line.size() && line[i] == '"') {
    for (i++; i < line.size() && line[i] != '"'; i++) {
      if (line[i] == '\\' && i + 1 < line.size()) i++;
      v += line[i];
    }
    return v;
  }
  size_t end = line.find(' ', i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// The lines of `logs` whose message is `msg`.
inline std::vector<std::string> LogRecords(const std::string& logs,
                                           const std::string& msg) {
  std::vector<std::string> out;
  std::string pat = " msg=" + LogQuote(msg);
  size_t start = 0;
  while (start < logs.size()) {
    size_t end = logs.find('\n', start);
    if (end == std::string::npos) end = logs.size();
    std::string line = logs.substr(start, end - start);
    size_t at = line.find(pat);
    if (at != std::string::npos &&
        (at + pat.size() == line.size() || line[at + pat.size()] == ' ')) {
      out.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace truvel::supervisor::testing
