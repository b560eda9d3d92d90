#include "supervisor/hub.h"

#include "supervisor/seat.h"

namespace truvel::supervisor {

// Nobody can attach in this build, so an event has no client to reach.
void hub::publish(const hubEvent&) {}

void hub::close(std::string_view) {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
}

size_t hub::attached() const { return 0; }

bool hub::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

// With nobody attached a question is put to nobody: unanswered at once, and
// the driver decides as it does for an unanswered permission.
std::pair<std::string, bool> hub::ask(const Context&, std::string_view,
                                      std::string_view,
                                      const drivers::Permission&) {
  return {"", false};
}

// An announcement is for attached clients only, and none can attach yet.
void seat::announce(const daemonclient::Event&) {}

std::function<void(const drivers::Event&)> seat::driverEvents(
    std::string turn, std::string thread) {
  return [this, turn = std::move(turn),
          thread = std::move(thread)](const drivers::Event& e) {
    hub_.publish(hubEvent{.Type = e.Type,
                          .At = clock().Now(),
                          .Seat = m_.Seat,
                          .Thread = thread,
                          .Turn = turn,
                          .Text = e.Text,
                          .Tool = e.Tool,
                          .ToolKind = e.ToolKind,
                          .Status = e.Status,
                          .Input = e.Input,
                          .Outcome = e.Outcome});
  };
}

std::function<std::pair<std::string, bool>(const Context&,
                                           const drivers::Permission&)>
seat::permit(std::string turn, std::string thread) {
  return [this, turn = std::move(turn), thread = std::move(thread)](
             const Context& ctx, const drivers::Permission& p) {
    return hub_.ask(ctx, turn, thread, p);
  };
}

}  // namespace truvel::supervisor
