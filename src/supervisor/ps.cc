// The supervisor's answer to `ps`: a row per running seat, and one per seat
// that could not be created, sorted by name.
#include <algorithm>
#include <chrono>

#include "supervisor/seat.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

std::vector<control::SeatRow> Supervisor::Ps() {
  std::vector<std::shared_ptr<supervisor::seat>> running;
  std::map<std::string, std::pair<std::string, Time>, std::less<>> closed;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [_, st] : seats_) running.push_back(st);
    // A seat that was created after all (a later try) is no longer closed.
    for (const auto& [name, why] : closed_) {
      if (!seats_.count(name)) closed.emplace(name, why);
    }
  }
  const Time now = o_.Now->Now();
  std::vector<control::SeatRow> rows;
  rows.reserve(running.size() + closed.size());
  for (const auto& st : running) rows.push_back(st->view(now));
  for (const auto& [name, why] : closed) {
    double age = std::chrono::duration<double>(now - why.second).count();
    rows.push_back(control::SeatRow{.Seat = name,
                                    .State = "closed",
                                    .Reason = why.first,
                                    .Session = "closed",
                                    .LastError = why.first,
                                    .LastErrorAge = std::max(age, 0.0)});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.Seat < b.Seat; });
  return rows;
}

}  // namespace truvel::supervisor
