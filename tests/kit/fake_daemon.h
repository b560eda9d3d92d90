// A scriptable stand-in for the truvel daemon on a real Unix socket, for
// tests of anything that talks to the daemon.
//
// It answers each connection's request line by the request's "op": first
// from replies queued with Push (in order), then from the op's standing
// reply set with On, else with a refusal (code "unknown_op"). A reply may be
// delayed, cut off halfway, never sent, or followed by holding the
// connection open as a seat session until the client hangs up, CloseHeld is
// called, or the fake stops. Every request line is recorded as received.
//
// The fake runs its own accepting thread and one thread per connection; all
// are joined by Stop (called by the destructor).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/fd.h"
#include "daemonclient/protocol.h"

namespace truvel::testkit {

struct Reply {
  // The answer's text as written, without its line feed (added unless
  // `raw`). Use Answer(...) to build it from a Response.
  std::string text;
  bool raw = false;
  // Waits this long before answering (cut short when the fake stops or the
  // client hangs up).
  Duration delay{0};
  // Writes only the first half of the answer, then closes.
  bool close_mid = false;
  // Reads the request but never answers (until the client hangs up or the
  // fake stops).
  bool silent = false;
  // After answering, keeps the connection open as a held session.
  bool hold = false;
};

// The compact JSON text of a response.
std::string Answer(const daemonclient::Response& r);
// {"ok":true} with `fill` applied to the response first.
Reply Ok(std::function<void(daemonclient::Response&)> fill = {});
// {"ok":false,"error":msg,"code":code} ("code" left out when empty).
Reply Refuse(std::string code, std::string msg);
// A session answer for `seat` in `env`, held open.
Reply HeldSession(std::string seat, std::string env);

class FakeDaemon {
 public:
  // Listens at <dir>/daemon.sock; `dir` is created with mode 0700 when it
  // is missing. With an empty `dir`, a fresh temporary folder is used (and
  // removed by the destructor).
  explicit FakeDaemon(std::string dir = "");
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // The standing reply of `op`.
  void On(const std::string& op, Reply r);
  // A computed reply of `op`, given the request line.
  void On(const std::string& op,
          std::function<Reply(const std::string& line)> fn);
  // A one-shot reply of `op`, used before the standing one.
  void Push(const std::string& op, Reply r);

  // The request lines received so far, in order of arrival.
  std::vector<std::string> Requests() const;
  // The request lines of one op, in order of arrival.
  std::vector<std::string> RequestsFor(const std::string& op) const;
  // Waits until at least `n` request lines have arrived; false on timeout.
  bool WaitRequests(size_t n, Duration timeout) const;
  // Connections accepted so far.
  size_t Connections() const;
  // Waits until `n` connections have ended (for a held session: the client
  // hung up); false on timeout.
  bool WaitEnded(size_t n, Duration timeout) const;

  // Held session connections still open.
  size_t Held() const;
  bool WaitHeld(size_t n, Duration timeout) const;
  // Waits until no held session connection is open; false on timeout.
  bool WaitNoneHeld(Duration timeout) const;
  // Closes every held session connection, as the daemon does when a
  // session ends.
  void CloseHeld();

  // Stops accepting, ends every connection and joins all threads.
  void Stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  Reply replyFor(const std::string& line);
  void reapLocked();

  std::string dir_;
  bool own_dir_ = false;
  std::string path_;
  UniqueFd listen_;
  std::pair<Context, CancelFunc> stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::map<std::string, std::function<Reply(const std::string&)>> standing_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
  size_t ended_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool stopped_ = false;
  std::thread acceptor_;
};

}  // namespace truvel::testkit
