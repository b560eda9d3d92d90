// The programs of this build as child processes, for the tests and the
// benchmarks that run them whole: started with their output in files,
// signalled and waited for by pid, never left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fd.h"

namespace truvel::testkit {

// The path of a program of this build (truvel, truvel-runtime).
std::string Binary(const std::string& name);

// The whole text of a file; empty when it cannot be read.
std::string FileText(const std::string& path);

// How many times `what` stands in `text`, overlaps counted.
size_t Count(const std::string& text, const std::string& what);

// The processes whose environment marks them as a turn's worker of `seat`.
std::vector<pid_t> WorkersOf(const std::string& seat);

// A child process: standard input /dev/null, standard output and error
// appended to the files named (created when missing), or kept in unnamed
// files when a name is empty. `env` entries (NAME=value) replace or add to
// this process's environment. Killed with SIGKILL if still running when
// dropped.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& out = "", const std::string& err = "",
          const std::vector<std::string>& env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  virtual ~Process();

  // Whether it was started; spawn_error() is posix_spawn's error if not.
  bool ok() const { return pid_ > 0; }
  int spawn_error() const { return spawn_error_; }
  pid_t pid() const { return pid_; }
  // Sends `sig` unless it has already been waited for.
  void Signal(int sig) const;
  // The exit status (128+signal when killed), or -1 if it still runs after
  // `limit` (or never started).
  int Wait(Duration limit = std::chrono::seconds(60));
  std::string Out() const;
  std::string Err() const;

 private:
  std::string Text(int stream) const;

  std::string path_[2];  // stdout, stderr
  UniqueFd anon_[2];
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  int status_ = -1;
  int spawn_error_ = 0;
};

// How a program that ran to its end ended.
struct Ran {
  int status = -1;  // as Process::Wait; -1 when it was killed at `limit`
  std::string out, err;
};

// Runs `program` to its end, killing it after `limit`.
Ran Run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {},
        Duration limit = std::chrono::seconds(120));

}  // namespace truvel::testkit
