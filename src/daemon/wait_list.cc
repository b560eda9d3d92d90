/*
 * Keeps tickets for callers waiting on subjects, so that a change between looking and waiting is
 * not lost. Join registers a filter, and Arm later attaches the wake; a Notify that falls between
 * them marks the entry, and Arm then returns false instead of waiting. A ticket ends when its wake
 * is taken, when Arm refuses it or by Leave.
 */
#include "daemon/wait_list.h"

#include <vector>

#include "daemon/subject.h"

namespace truvel::daemon {

uint64_t WaitList::Join(std::string filter) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  uint64_t t = next_++;
  Entry e;
  e.exact = !HasWildcard(filter);
  e.filter = std::move(filter);
  if (e.exact) {
    exact_[e.filter].insert(t);
  } else {
    wild_.insert(t);
  }
  entries_.emplace(t, std::move(e));
  return t;
}

bool WaitList::Arm(uint64_t ticket, Wake wake) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  if (it->second.changed || closed_) {
    // The refusal uses up the ticket, so waiting again takes a new Join.
    eraseLocked(ticket);
    return false;
  }
  it->second.wake = std::move(wake);
  return true;
}

void WaitList::Leave(uint64_t ticket) {
  Wake gone;  // dropped unlocked: it may hold what its owner frees
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  gone = std::move(it->second.wake);
  eraseLocked(ticket);
}

void WaitList::eraseLocked(uint64_t ticket) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  if (it->second.exact) {
    auto ex = exact_.find(it->second.filter);
    if (ex != exact_.end()) {
      ex->second.erase(ticket);
      if (ex->second.empty()) exact_.erase(ex);
    }
  } else {
    wild_.erase(ticket);
  }
  entries_.erase(it);
}

void WaitList::Notify(std::string_view subject) {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mu_);
    // Collected first, because eraseLocked below changes the containers walked here.
    std::vector<uint64_t> hit;
    if (subject.empty()) {
      for (auto& [t, e] : entries_) hit.push_back(t);
    } else {
      if (auto ex = exact_.find(std::string(subject)); ex != exact_.end()) {
        hit.assign(ex->second.begin(), ex->second.end());
      }
      for (uint64_t t : wild_) {
        if (SubjectMatches(entries_[t].filter, subject)) hit.push_back(t);
      }
    }
    for (uint64_t t : hit) {
      Entry& e = entries_[t];
      if (e.wake) {
        wakes.push_back(std::move(e.wake));
        eraseLocked(t);
      } else {
        e.changed = true;
      }
    }
  }
  // Called unlocked, so a wake may itself use this list.
  for (auto& w : wakes) w();
}

void WaitList::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Notify locks mu_ itself, so the block above must release it first; the empty subject hits
  // every ticket.
  Notify("");
}

size_t WaitList::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace truvel::daemon
