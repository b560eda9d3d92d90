// One running seat: the live counterpart of one manifest. It owns the
// seat's journal, driver, daemon session, work queue, status, attach hub
// and archive writer, and runs the seat's session loop, which executes the
// seat's work one item at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/manifest.h"
#include "control/live.h"
#include "control/protocol.h"
#include "control/server.h"
#include "daemonclient/client.h"
#include "daemonclient/protocol.h"
#include "drivers/driver.h"
#include "drivers/inbox.h"
#include "journal/journal.h"
#include "supervisor/archive.h"
#include "supervisor/hub.h"
#include "supervisor/options.h"
#include "supervisor/seat_live.h"

namespace truvel::supervisor {

class Supervisor;
struct finished;
struct outEvent;

// The seat's state texts.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kOffline = "offline";

// Keeps one held inbox message in progress at the daemon while the runtime
// works on it.
struct heartbeat {
  // Fires when the daemon no longer knows the message's ack id.
  Signal lost;
  // Ends the beats and waits until they have ended; safe to call again.
  std::function<void()> stop;
};

// A prompt typed by an attached client, run as a turn of its own.
struct localTurn {
  std::string id;  // "local-%d"
  std::string thread;
  std::string text;
  uint64_t n = 0;
};

// One queued unit of work: an inbox message or a local turn.
struct work {
  std::optional<daemonclient::Event> ev;  // absent for a local turn
  // The session the message was pulled under.
  std::shared_ptr<daemonclient::Session> sess;
  std::shared_ptr<heartbeat> hb;
  // Fired by the serve loop when the message is done with; absent for a
  // local turn.
  std::optional<Signal> done;
  std::optional<localTurn> local;  // absent for an inbox message
};

inline constexpr size_t kQueueSize = 64;

class seat {
 public:
  using SessionPtr = std::shared_ptr<daemonclient::Session>;

  // Creates the seat of `m`: opens its journal, makes its driver, kills
  // what unfinished turns of an earlier run left behind and marks those
  // turns failed. `s` must outlive the seat. `*transient` (when given)
  // says whether the failure may clear by itself: the journal could not be
  // opened (a full or read-only disk, another holder) or the system refused
  // a thread.
  static Result<std::unique_ptr<seat>> newSeat(Supervisor* s,
                                               const config::Manifest& m,
                                               bool* transient = nullptr);
  seat(const seat&) = delete;
  seat& operator=(const seat&) = delete;
  ~seat();

  // The session loop: opens the seat session, serves it, reopens it after
  // a pause when it is lost; ends at shutdown once the seat said "offline".
  void run(const Context& shutdown, const Context& wctx);
  // After run: drains the queue, detaches clients, finishes the archive
  // writer, closes the driver and the journal.
  void close();

  const std::string& name() const { return m_.Seat; }
  // Whether a turn runs now.
  bool busy() const {
    std::lock_guard<std::mutex> l(mu_);
    return state_ == kBusy;
  }
  // The seat's row of `ps` as of `now` (seat_view.cc).
  control::SeatRow view(Time now);

  // ---- lifecycle (seat.cc) ----
  // Serves one open session until it ends, fails or the shutdown comes.
  Error serve(const Context& shutdown, const Context& wctx,
              const SessionPtr& sess);
  // Executes one work item.
  void do_(const Context& shutdown, const Context& wctx, work& w);
  // The open session, or null.
  SessionPtr session();

  // ---- status (status.cc) ----
  void setState(std::string_view state, uint64_t seq);
  // Says `state` at once (bounded by 3 seconds), without waking the loop.
  void publishStatusNow(std::string_view state);
  void statusLoop(const Context& ctx, const SessionPtr& sess);
  void publishStatus(const Context& ctx, const SessionPtr& sess);
  // The JSON of the status as it stands (under mu).
  std::string statusJSON(const daemonclient::SessionInfo& info) const;

  // ---- attachments and local turns (hub.cc, attach.cc, local.cc) ----
  // Attaches a client whose prompts go to `thread` ("local" when empty),
  // first binding the thread to `resume` when one is given.
  Result<control::Attachment> attach(std::string thread,
                                     const std::string& resume);
  // Binds a thread to a driver session and/or an archive session.
  Result<control::Event> bind(const control::Binding& b);
  // Queues a prompt of the attachment `to` as a local turn of `thread`.
  // Its "turn.queued" reply is put on `to`'s events before the turn can be
  // taken, so that it reaches the client ahead of the turn's own events.
  // An error when the queue is full, the seat is closing or `to` has been
  // detached; nothing is queued then.
  Error submit(sub& to, const std::string& thread, const std::string& text);
  // Runs one local turn under the session `sess`.
  void runLocal(const Context& wctx, const SessionPtr& sess,
                const localTurn& lt);
  // "open" while the seat has a daemon session, else "closed".
  std::string sessionWord();

  // ---- seams of the hub and the archive (hub.cc, archive.cc) ----
  // Tells attached clients that `ev` was queued.
  void announce(const daemonclient::Event& ev);
  // The driver callbacks of a turn, bound to its turn id and thread.
  std::function<void(const drivers::Event&)> driverEvents(std::string turn,
                                                          std::string thread);
  std::function<std::pair<std::string, bool>(const Context&,
                                             const drivers::Permission&)>
  permit(std::string turn, std::string thread);
  // The text to give the driver for a turn of `thread`: the thread's
  // archived turns ahead of `text` when it resumes no agent session.
  std::string hydrate(const Context& ctx, std::string_view env,
                      std::string_view thread, std::string_view envID,
                      std::string_view envThread, std::string_view resume,
                      std::string_view text);
  // ---- the archive (archive.cc, hydrate.cc) ----
  // Where a thread without a journal binding is archived: the thread
  // session of (envID, envThread) when both may name one, else the thread
  // id itself when it is an archive id, else ownArchive.
  archiveTarget threadArchive(std::string_view env, std::string_view thread,
                              std::string_view envID,
                              std::string_view envThread) const;
  // This seat's own archive session of `thread` ("rt_" and 40 hex digits).
  archiveTarget ownArchive(std::string_view env, std::string_view thread) const;
  // Every archived turn of `t`, under a 20-second deadline within ctx.
  Result<daemonclient::History> history(const Context& ctx,
                                        const archiveTarget& t);

  // ==== the message path: intake, turns, answers ====
  // (intake.cc, turn.cc, heartbeat.cc, answer.cc; helpers of these files
  // are added to this block)
  // The pull loop of one open session; reports on `errs` why it ended
  // when the serve loop must know.
  void pullLoop(const Context& sctx, const Context& wctx,
                const SessionPtr& sess, Chan<Error> errs);
  // Queues `w` (announced first); false when ctx fired while it waited.
  bool enqueue(const Context& ctx, work w);
  // The intake of one inbox message; stops `hb` at the end.
  void handle(const Context& shutdown, const Context& wctx,
              const SessionPtr& sess, const daemonclient::Event& ev,
              const std::shared_ptr<heartbeat>& hb);
  // Hands an inbox message back, or tells whether a local turn stays.
  bool drop(work& w, bool closing);
  // Drops what the queue holds; the local turns that stay keep their place
  // ahead of anything queued meanwhile.
  void drainQueue(bool closing);
  // Settles `ev` with "ack" or "nak" under a signal of its own.
  Error settle(const Context& ctx, const daemonclient::Event& ev,
               std::string_view kind);
  // Settles `ev` with "nak"; a failure is logged (the message then comes
  // back once its ack wait has passed).
  void handBack(const Context& ctx, const daemonclient::Event& ev,
                const Logger& log);
  // Whether a turn may run now under the hourly budget.
  bool waitForBudget(const Context& shutdown,
                     const std::shared_ptr<heartbeat>& hb,
                     const daemonclient::Event& ev, const Logger& log);
  void turn(const Context& shutdown, const Context& wctx,
            const SessionPtr& sess, const daemonclient::Event& ev,
            const drivers::Inbox& in, const std::shared_ptr<heartbeat>& hb,
            const Logger& log);
  // Null (logged) when its thread cannot start.
  std::shared_ptr<heartbeat> startHeartbeat(const Context& wctx,
                                            const daemonclient::Event& ev,
                                            const Logger& log);
  // The logger of one message: the seat's with seq=, msg_id= and
  // delivered=.
  Logger turnLog(const daemonclient::Event& ev) const;
  // Logs and tells attached clients why the message is refused, then
  // answers it blocked with `reason` and `detail` as its text.
  void refuse(const Context& shutdown, const Context& wctx,
              const SessionPtr& sess, const daemonclient::Event& ev,
              const std::string& id, const drivers::Inbox& in,
              std::string_view reason, const std::string& detail,
              const Logger& log);
  // Keeps a blocked answer in the journal, then finishes with it.
  void blocked(const Context& shutdown, const Context& wctx,
               const SessionPtr& sess, const daemonclient::Event& ev,
               const std::string& id, const drivers::Inbox& in,
               std::string_view reason, std::string_view limit,
               const std::string& text, const Logger& log);
  // Publishes the answer (artifacts first, then the main answer) under the
  // work signal, records "published" and acknowledges. A failed
  // publication leaves the message unacknowledged, to come back.
  void finish(const Context& shutdown, const Context& wctx,
              const SessionPtr& sess, const daemonclient::Event& ev,
              const std::string& id, const finished& a, const Logger& log);
  // Acknowledges the message and records "acked" when the daemon took it.
  void ack(const Context& ctx, const daemonclient::Event& ev,
           const std::string& id, const Logger& log);
  // One durable publication with its retries.
  Error publishDurable(const Context& wctx, const SessionPtr& sess,
                       std::string_view kind, const std::string& msg_id,
                       const Logger& log, const outEvent& payload);
  // What opens this seat's session.
  daemonclient::SessionRequest sessionRequest() const;
  // The open session to answer under: `pulled` while it lives, else the
  // seat's current one, else the next one, opened here and retried with
  // backoff; null once wctx ended first.
  SessionPtr answerSession(const Context& wctx, const SessionPtr& pulled,
                           const Logger& log);
  // ---- journal appends of the message path (journal_write.cc) ----
  // Appends `r`; a failure is logged at error level with `step` and marks
  // the journal failing (the status says why) until an append succeeds.
  bool record(const journal::Record& r, std::string_view step,
              const Logger& log);
  // As record, for a record without which nothing may go on: while it
  // cannot be written the message is held (no delivery spent) and the
  // append retried with backoff; after the retry delay, at the shutdown or
  // when the ack id is lost, the message goes back and false is returned.
  bool keep(const Context& shutdown, const daemonclient::Event& ev,
            const std::shared_ptr<heartbeat>& hb, const journal::Record& r,
            std::string_view step, const Logger& log);
  // Notes the outcome of an append for the status.
  void journalWrote(const Error& err);
  // How long a message is held before it is handed back after delivery
  // `delivered` failed.
  Duration retryDelay(uint64_t delivered) const;
  // The heartbeat of the inbox message being handled; touched only by the
  // serve loop, so that the acknowledgement can end the beats first.
  std::shared_ptr<heartbeat> held_;
  // ---- what inbox and local turns share (turn_common.cc) ----
  // The driver's view of the seat session, for a turn (inbox or local).
  drivers::Session driverSession(const daemonclient::SessionInfo& info) const;
  // A driver turn with the session, the message id and sequence, the
  // "running" record its worker's start adds, and the events and
  // permission callbacks bound to `turnID` and `thread`.
  drivers::Turn driverTurn(const daemonclient::SessionInfo& info, uint64_t seq,
                           const std::string& msgID, const std::string& turnID,
                           const std::string& thread, const Logger& log);
  // Hands the archive writer, when the seat has one, the finished turn `a`
  // (its thread, "~inbox" when empty) with the result's answer and the
  // metadata of turn, source, driver and kind, reason and resumeId where
  // set.
  void archiveTurn(archived a, std::string_view turn, std::string_view source,
                   std::string_view kind, const drivers::Result& r);
  // ==== end of the message path ====

  // The fields, in their order. Locks are held only while fields are read
  // or written, never across a call out.
  Supervisor* const s_;
  const Options& o_;
  const config::Manifest m_;
  Logger log_;
  std::shared_ptr<drivers::Driver> drv_;
  std::unique_ptr<journal::Journal> j_;
  mutable std::mutex
      mu_;  // the five fields below, the two pauses and journalErr_
  SessionPtr sess_;
  std::string state_;
  Time since_{};
  uint64_t stateSeq_ = 0;
  Chan<bool> kick_{1};      // wakes the status loop
  Time statusOff_{};        // no status before it
  Time statusCore_{};       // status without a stream before it
  std::string journalErr_;  // why the journal cannot be written; "" when it can
  // Closed by close(): nothing is queued after the seat's last drain.
  Chan<work> queue_{kQueueSize};
  std::mutex qmu_;  // orders additions to the queue; taken before the hub's
  hub hub_;
  std::atomic<uint64_t> local_{0};
  std::unique_ptr<archiver> arch_;  // null: no archive writer
  // Tests only: called with "serve drained" after the serve loop's last
  // drain and "close drained" after close's, to act in those windows.
  std::function<void(std::string_view)> testStep_;
  // The running turn, the session's state and the last error, for `ps`.
  seatLive live_{o_.Now->Now()};

 private:
  seat(Supervisor* s, const config::Manifest& m, Logger log);
  const Clock& clock() const { return *o_.Now; }
};

}  // namespace truvel::supervisor
