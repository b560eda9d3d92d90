// Clients that publish inbox messages as fast as a daemon answers, for the
// tests that kill the daemon in the middle of them: which ids were tried
// and which were answered (with the sequence the daemon gave) tell what
// must have survived.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "daemonclient/client.h"

namespace truvel::testkit {

class Publishers {
 public:
  // `clients` threads publishing to the inbox of `seat` ids c<k>-<n>, each
  // until the daemon fails it or Stop.
  Publishers(const daemonclient::Client& client, const std::string& seat,
             int clients);
  Publishers(const Publishers&) = delete;
  Publishers& operator=(const Publishers&) = delete;
  ~Publishers() { Stop(); }

  // How many publishes have been answered so far.
  int oks() const { return oks_; }
  // Ends and joins the clients.
  void Stop();
  // After Stop: every id sent, and the answered ones with their sequence.
  const std::set<std::string>& tried() const { return tried_; }
  const std::map<std::string, uint64_t>& answered() const { return answered_; }

 private:
  const daemonclient::Client& client_;
  std::string seat_;
  std::mutex mu_;
  std::set<std::string> tried_;
  std::map<std::string, uint64_t> answered_;
  std::atomic<int> oks_{0};
  std::atomic<bool> stop_{false};
  std::vector<Thread> threads_;
};

}  // namespace truvel::testkit
