// truvel-runtime import <seat> <conversation-id>: a conversation the user
// had with a local agent goes to the seat's archive, and the seat's thread
// of that id resumes it.
#include "cli/import.h"

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "control/client.h"
#include "control/socket.h"
#include "daemonclient/client.h"
#include "daemonclient/errors.h"
#include "daemonclient/names.h"
#include "daemonclient/socket.h"
#include "journal/journal.h"
#include "transcript/antigravity.h"

namespace truvel::cli {
namespace {

constexpr std::string_view kAntigravity = "antigravity";
// Applies to one batch, not to the whole upload: importCmd sets it as the client's call timeout
// and again as a fresh deadline for each request.
constexpr Duration kBatchTimeout = std::chrono::seconds(180);
// Covers connecting to the runtime and waiting for its reply together.
constexpr Duration kBindTimeout = std::chrono::seconds(10);
// The daemon's code for a request it will not take as it is.
constexpr std::string_view kCodeBadRequest = "bad_request";

const char kImportUsage[] =
    "import takes a seat and a conversation: truvel-runtime import <seat> "
    "(<conversation-id> | --latest) [--file PATH]";

// Whether the flags parsed from `args` (the first `used` of them) ended at
// a "--" rather than at an argument. The parser says only what is left, and
// a "--" may also be a flag's value ("--file --"), so the flags are walked
// again as it read them.
bool endedAtDashes(const Args& args, size_t used) {
  // Must name each bool flag that importCmd defines. One left out would be taken to use up the
  // next argument, and a "--" standing there would be missed.
  static const std::set<std::string, std::less<>> bools = {"latest", "dry-run",
                                                           "json"};
  // For "--latest -- dev" the second word is reached and the answer is true. For "--file -- dev"
  // the "--" is skipped as the value of --file and the answer is false.
  for (size_t i = 0; i < used; i++) {
    std::string_view a = args[i];
    if (a == "--") return true;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    // "-name=value" and the bool flags take no second argument.
    if (a.find('=') == std::string_view::npos && !bools.contains(a)) i++;
  }
  return false;
}

}  // namespace

// The keys truncated, session and bound appear only when set, so a dry run's object has no session
// or bound, while inserted and duplicates are written even when they are 0.
Json importResult::ToJson() const {
  Json j = Json::object();
  j["seat"] = Seat;
  j["conversation"] = Conversation;
  j["file"] = File;
  j["turns"] = Turns;
  if (Truncated) j["truncated"] = true;
  if (!Session.empty()) j["session"] = Session;
  j["inserted"] = Inserted;
  j["duplicates"] = Duplicates;
  j["thread"] = Thread;
  if (!Bound.empty()) j["bound"] = Bound;
  return j;
}

// With asJson the warning about cut text is left out, since the truncated key carries it.
// Otherwise the warning goes to `err`, which keeps `out` to the result alone. A failed write ends
// the printing and is returned.
Error importResult::print(Writer& out, Writer& err, bool asJson,
                          bool dryRun) const {
  if (asJson) return out.Write(DumpCompact(ToJson()) + "\n");
  if (Truncated) {
    if (Error e = err.Write(Sprintf("warning: %s cut some turns' text and no "
                                    "%s was there: they are imported cut\n",
                                    File, transcript::kTranscriptFull))) {
      return e;
    }
  }
  if (dryRun) {
    return out.Write(
        Sprintf("%s: %d turns of conversation %s (dry run: nothing uploaded)\n",
                File, Turns, Conversation));
  }
  return out.Write(
      Sprintf("imported %d turns of conversation %s (%d new, %d already "
              "there) to truvel-sessions session %s\n",
              Turns, Conversation, Inserted, Duplicates, Session) +
      Sprintf("seat %s: thread %s resumes it (bound in the %s); continue "
              "with: truvel-runtime attach %s --thread %s\n",
              Seat, Thread, Bound, Seat, Thread));
}

// Decides by the last part of the driver's command, so an acp seat running /usr/bin/agy gives
// "antigravity". An empty result means that no importer fits, which importCmd reports unless
// --format was given.
std::string importer(const config::Manifest& m) {
  if (m.Driver.Kind != "acp") return "";
  std::string base = Base(m.Driver.Command);
  if (base == "agy" || base == "antigravity" || base == "antigravity-cli") {
    return std::string(kAntigravity);
  }
  return "";
}

// A manifest that loaded is matched by its Seat field, whatever its file is called. One that
// failed to load can only be matched by file name: for seat "dev", a broken dev.yaml returns its
// own error rather than "no seat dev". Errors in other manifests don't stop the import.
Result<config::Manifest> loadSeat(const std::string& dir,
                                  const std::string& seat) {
  auto loaded = config::LoadDir(dir);
  if (!loaded) return Fail(Errorf("seat manifests: %w", loaded.error()));
  for (const auto& m : loaded->Manifests) {
    if (m.Seat == seat) return m;
  }
  for (const auto& fe : loaded->Errors) {
    std::string name = Base(fe.File);
    if (name == seat + ".yaml" || name == seat + ".yml") {
      return Fail(fe.error());
    }
  }
  return Fail(Errorf("no seat %s: no manifest %s.yaml in %s", seat, seat, dir));
}

// The result, ellipsis included, never exceeds kMaxTurnBody bytes; the limit counts bytes, not
// characters.
std::string clipTurn(std::string_view body) {
  if (body.size() <= kMaxTurnBody) return std::string(body);
  constexpr std::string_view ellipsis = "…";
  // If the limit were 10, the three-byte ellipsis would put the cut at 7. Should bytes 6 to 8 form
  // one character, byte 7 is a continuation byte, so the cut moves back to 6 and that character is
  // dropped whole. The result is then 9 bytes.
  size_t cut = kMaxTurnBody - ellipsis.size();
  // Back to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) {
    cut--;
  }
  return std::string(body.substr(0, cut)) + std::string(ellipsis);
}

// Returns the end of each batch, one past its last turn; a batch starts where the one before
// ended. With frame 10, limit 30 and sizes 8, 8, 25 and 5, the ends are 2, 3 and 4, provided
// kImportBatch is at least 2. The turn of 25 goes over the limit even alone, yet gets its own
// batch instead of being dropped. No turns give no batches.
std::vector<size_t> importBatches(const std::vector<size_t>& sizes,
                                  size_t frame, size_t limit) {
  std::vector<size_t> ends;
  size_t count = 0, bytes = frame;
  for (size_t i = 0; i < sizes.size(); i++) {
    // The extra byte is the comma that separates a turn from the one before it in the JSON array.
    size_t more = sizes[i] + (count > 0 ? 1 : 0);
    // The test for count > 0 keeps an oversized turn from closing an empty batch ahead of itself.
    if (count > 0 && (count == kImportBatch || bytes + more > limit)) {
      ends.push_back(i);
      count = 0;
      bytes = frame;
      // The turn now opens a batch, so its comma no longer counts.
      more = sizes[i];
    }
    count++;
    bytes += more;
  }
  if (count > 0) ends.push_back(sizes.size());
  return ends;
}

// Words a failed upload by the daemon's error code and wraps `err` in each case. `sent` is the
// number of turns that earlier batches stored, and so also the seq of the first turn in the failed
// one. `big` is set only when the failed batch was a single turn over the batch limit.
Error importFailed(const std::string& conversation, int64_t sent, int64_t total,
                   const Error& err, std::optional<bigTurn> big) {
  std::string code = daemonclient::Code(err);
  if (code == daemonclient::kCodeSessionTaken) {
    return Errorf(
        "truvel-sessions session %s belongs to another machine or seat: %w",
        conversation, err);
  }
  if (code == daemonclient::kCodeTurnConflict) {
    return Errorf(
        "truvel-sessions session %s holds other turns at these seqs (the "
        "conversation was imported from another transcript, or the seat "
        "archived turns there): %w",
        conversation, err);
  }
  if (code == daemonclient::kCodeSessionsUnconfigured) {
    return Errorf("the daemon has no truvel-sessions address: %w", err);
  }
  // Importing again helps only where the failure was the moment's: the
  // link, or a daemon that could not store just then. A refused request is
  // refused again.
  bool passing = daemonclient::Lost(err) ||
                 code == daemonclient::kCodeUnavailable ||
                 code == daemonclient::kCodeUnreachable ||
                 code == daemonclient::kCodeNotConnected;
  std::string in;
  // With 200 turns sent, the text says that turns 0 to 199 are in; the advice to import again is
  // added only for a passing failure.
  if (sent > 0) {
    in = Sprintf(" (turns 0 to %d are in%s)", sent - 1,
                 passing ? "; importing again sends the rest" : "");
  }
  // Size is blamed only when the daemon refused the request itself. The same large turn lost to a
  // broken link gets the general message below.
  if (big && code == kCodeBadRequest) {
    return Errorf(
        "uploading %d turns: turn %d takes %d bytes as JSON, more than this "
        "daemon takes in one request%s: %w",
        total, big->Seq, int64_t(big->Bytes), in, err);
  }
  return Errorf("uploading %d turns%s: %w", total, in, err);
}

namespace {

// Binds in the seat's journal, which only a process that holds it open may
// write: held, it is left alone and `held` words why that is no failure of
// the journal but a runtime to go through.
Result<std::string> bindInJournal(
    const std::string& seat, const control::Binding& binding,
    const std::function<Error(const Error&)>& held) {
  auto dir = config::StateDir();
  if (!dir) return Fail(dir.error());
  auto j = journal::Journal::Open(*dir, seat);
  if (!j) {
    if (Is(j.error(), journal::ErrHeld)) return Fail(held(j.error()));
    return Fail(j.error());
  }
  // The journal is closed before either error is looked at, so a failed Bind doesn't leave it
  // open. Bind's error is reported first, but a failure in Close alone also fails the binding.
  Error e = (*j)->Bind(binding.Thread, binding.Resume, binding.Archive,
                       binding.ArchiveSeq);
  Error closed = (*j)->Close();
  if (e) return Fail(e);
  if (closed) return Fail(closed);
  return std::string("journal");
}

// Whether the runtime refused the binding because it does not run the seat.
bool notRunHere(const Error& err, const std::string& seat) {
  // Recognises the refusal by its text, with the seat quoted by %q, so this must stay in step with
  // the runtime's wording. On a mismatch bind would return the refusal and never try the journal.
  return err.message().starts_with(
      Sprintf("no seat %q runs in this runtime", seat));
}

}  // namespace

// Asks the runtime on the control socket first, and writes the journal directly only when nothing
// answers there or that runtime says it doesn't run the seat. The string returned, "runtime" or
// "journal", names where the binding went and is shown to the user.
Result<std::string> bind(const Context& ctx, const std::string& controlSocket,
                         const std::string& seat,
                         const control::Binding& binding) {
  auto [bounded, cancel] = WithTimeout(ctx, kBindTimeout);
  auto client = control::Dial(bounded, controlSocket);
  if (!client) {
    cancel();
    // Only "not running" leads on to the journal. After another failure, such as a timeout, a
    // runtime may well be there, so the error is returned.
    if (!Is(client.error(), control::ErrNotRunning))
      return Fail(client.error());
    // No runtime answers here; one may still run the seat elsewhere (on
    // another control socket, or with none), and its journal says so.
    return bindInJournal(seat, binding, [&](const Error& held) {
      return Errorf(
          "a runtime serves seat %s (%w), but none answers on %s: name its "
          "control socket with --control-socket, or stop it and import "
          "again",
          seat, held, controlSocket);
    });
  }
  // The reply, too, must come before the deadline.
  control::Client* c = client->get();
  // Bind takes no context, so the deadline, or a cancelled ctx, has to reach it by aborting the
  // client.
  DoneHandle abort = bounded.OnDone([c] { c->Abort(); });
  auto bound = c->Bind(seat, binding);
  abort.Reset();
  // Has to be read before cancel(), which would itself make `bounded` done. Checking ctx as well
  // keeps a cancellation by the caller from being reported as a missed deadline.
  bool late = bounded.Done() && !ctx.Done();
  cancel();
  (void)c->Close();
  if (!bound) {
    // Aborted by the deadline: say so rather than "closed".
    if (late) return Fail(ErrDeadlineExceeded);
    if (notRunHere(bound.error(), seat)) {
      return bindInJournal(seat, binding, [&](const Error& held) {
        return Errorf(
            "%v; another runtime serves seat %s (%w): name its control "
            "socket with --control-socket",
            bound.error(), seat, held);
      });
    }
    return Fail(bound.error());
  }
  return std::string("runtime");
}

// The arguments, the seat's manifest and the transcript are checked before the first upload, and
// the thread is bound only after the last batch. The seat's thread is therefore never pointed at
// an archive that this import has only partly filled.
Error importCmd(const Context& ctx, const Args& args, Env& env) {
  auto fs = newFlags("import", env);
  std::string dirFlag, socketFlag, controlFlag, fileFlag, formatFlag;
  bool latest = false, dryRun = false, asJson = false;
  fs->StringVar(&dirFlag, "config-dir", "",
                "the seat manifests' directory (default "
                "~/.config/truvel/seats)");
  fs->StringVar(&socketFlag, "socket", "",
                "the truvel daemon's socket (default $TRUVEL_SOCKET, else its "
                "runtime dir)");
  fs->StringVar(&controlFlag, "control-socket", "",
                "the running runtime's control socket (default "
                "$XDG_RUNTIME_DIR/truvel/runtime.sock)");
  fs->BoolVar(&latest, "latest", false,
              "import the conversation whose transcript changed last");
  fs->StringVar(&fileFlag, "file", "",
                "read this transcript file rather than the agent's own "
                "directory");
  fs->StringVar(&formatFlag, "format", "",
                "the transcript's format (default: the seat driver's; "
                "antigravity)");
  fs->BoolVar(&dryRun, "dry-run", false,
              "read and count the turns; upload and bind nothing");
  fs->BoolVar(&asJson, "json", false, "print the result as JSON");

  // Flags may come before, between and after the two arguments; after
  // "--" everything is an argument.
  std::vector<std::string> positional;
  Args rest = args;
  // Each parse stops at the first argument, which is taken off before the rest is parsed again.
  // For "dev --dry-run abc --json", the first round takes dev, the second reads --dry-run and
  // takes abc, and the third reads --json and finds nothing left.
  for (;;) {
    if (Error err = parse(*fs, rest)) return err;
    const auto& left = fs->Args();
    if (endedAtDashes(rest, rest.size() - left.size())) {
      positional.insert(positional.end(), left.begin(), left.end());
      break;
    }
    if (left.empty()) break;
    positional.push_back(left[0]);
    rest.assign(left.begin() + 1, left.end());
  }

  if (positional.empty() || positional.size() > 2) {
    return usageError(kImportUsage);
  }
  std::string seat = positional[0];
  std::string id = positional.size() == 2 ? positional[1] : "";
  // The id may be absent only if --latest or --file can supply it; an id given as an empty string
  // counts as absent.
  if (id.empty() && !latest && fileFlag.empty()) {
    return usageError(kImportUsage);
  }
  if (!id.empty() && latest) {
    return usageError("a conversation id or --latest, not both");
  }
  if (latest && !fileFlag.empty()) {
    return usageError(
        "--latest reads the agent's own directory: not with "
        "--file");
  }
  // An id given along with --file is kept, and the path is consulted only when there is none.
  if (id.empty() && !fileFlag.empty()) {
    id = transcript::AntigravityID(fileFlag);
    if (id.empty()) {
      return usageError(
          "--file outside the agent's directory: name the conversation id "
          "too");
    }
  }
  if (!formatFlag.empty() && formatFlag != kAntigravity) {
    return usageError(Sprintf("--format %q: antigravity", formatFlag));
  }

  auto dir = configDir(dirFlag);
  if (!dir) return dir.error();
  auto m = loadSeat(*dir, seat);
  if (!m) return m.error();
  // An explicit --format wins over the driver, which lets a seat with another agent take in such a
  // conversation.
  std::string format = formatFlag.empty() ? importer(*m) : formatFlag;
  if (format.empty()) {
    return Errorf(
        "seat %s (driver %s %s): no importer reads its conversations; "
        "Antigravity's reads an acp seat whose agent is agy (--format "
        "antigravity reads one for another seat)",
        seat, m->Driver.Kind, m->Driver.Command);
  }

  auto badArchiveID = [](const std::string& s) {
    return Errorf("conversation %q: 8 to 128 of letters, digits, _ and -", s);
  };
  transcript::Read read;
  if (!fileFlag.empty()) {
    auto p = transcript::ReadAntigravityFile(fileFlag);
    if (!p) return p.error();
    read = transcript::Read{std::move(p->Turns), p->Truncated, fileFlag};
  } else {
    auto brain = transcript::AntigravityBrain();
    if (!brain) return brain.error();
    if (latest) {
      auto l = transcript::LatestAntigravity(*brain);
      if (!l) return l.error();
      id = *l;
    }
    if (!daemonclient::ValidArchiveID(id)) return badArchiveID(id);
    auto r = transcript::ReadAntigravity(*brain, id);
    if (!r) return r.error();
    read = std::move(*r);
  }
  // For --file this is the first check of the id; in the other branch it has already passed. The
  // one id names both the archive session and the seat's thread, so it has to satisfy the rules of
  // both.
  if (!daemonclient::ValidArchiveID(id)) return badArchiveID(id);
  if (!config::ValidThreadID(id)) {
    return Errorf("conversation %q: no thread id of the seat's", id);
  }
  if (read.Turns.empty()) {
    return Errorf("%s: no user or assistant turn to import", read.File);
  }

  std::vector<daemonclient::Turn> turns;
  turns.reserve(read.Turns.size());
  for (size_t i = 0; i < read.Turns.size(); i++) {
    const auto& t = read.Turns[i];
    Json meta = Json::object();
    meta["format"] = format;
    meta["source"] = "import";
    meta["step"] = t.Step;
    // Seq is the turn's place counted from 0, so the same transcript read again gives each turn
    // the same number. The body is clipped here, before the sizes are measured, so that the
    // batches are planned on what is really sent.
    turns.push_back(daemonclient::Turn{.Seq = int64_t(i),
                                       .At = t.At,
                                       .Role = t.Role,
                                       .Body = clipTurn(t.Body),
                                       .Meta = std::move(meta)});
  }
  importResult res{.Seat = seat,
                   .Conversation = id,
                   .File = read.File,
                   .Turns = int64_t(turns.size()),
                   .Truncated = read.Truncated,
                   .Thread = id};
  // Returns before a daemon client is made or the control socket is used, so a dry run works with
  // neither the daemon nor a runtime up.
  if (dryRun) return res.print(*env.Stdout, *env.Stderr, asJson, true);

  daemonclient::Client daemon = daemonclient::New(
      socketFlag.empty() ? daemonclient::DefaultSocket() : socketFlag);
  daemon.CallTimeout = kBatchTimeout;
  // Measured as the client writes them: the request around the turns, and
  // each turn.
  daemonclient::Request frame{.Op = std::string(daemonclient::kOpSessionsPut),
                              .SessionsPut = daemonclient::SessionsPutRequest{
                                  .ForSeat = seat, .SessionID = id}};
  std::vector<size_t> sizes;
  sizes.reserve(turns.size());
  for (const auto& t : turns) sizes.push_back(daemonclient::Marshal(t).size());
  size_t start = 0;
  // The frame is measured without turns, so its size is the fixed cost of each request. Ends of 2,
  // 3 and 4 would send turns 0 and 1, then 2, then 3.
  for (size_t end : importBatches(sizes, daemonclient::Marshal(frame).size(),
                                  kImportBatchBytes)) {
    daemonclient::SessionsPutRequest req{
        .ForSeat = seat,
        .SessionID = id,
        .Turns = std::vector<daemonclient::Turn>(turns.begin() + start,
                                                 turns.begin() + end)};
    auto [batchCtx, cancel] = WithTimeout(ctx, kBatchTimeout);
    auto put = daemon.SessionsPut(batchCtx, req);
    cancel();
    if (!put) {
      std::optional<bigTurn> big;
      // Only the turn's own bytes are compared. A single turn that passes the limit just because
      // of the frame around it isn't reported as too big.
      if (end == start + 1 && sizes[start] > kImportBatchBytes) {
        big = bigTurn{int64_t(start), sizes[start]};
      }
      return importFailed(id, int64_t(start), int64_t(turns.size()),
                          put.error(), big);
    }
    // The counts add up over the batches, while the session id is taken from the latest reply and
    // later becomes the binding's archive.
    res.Inserted += put->Inserted;
    res.Duplicates += put->Duplicates;
    res.Session = put->SessionID;
    start = end;
  }

  std::string controlSocket =
      controlFlag.empty() ? control::DefaultSocket() : controlFlag;
  // ArchiveSeq is the number of turns, one past the last seq sent: 12 turns have seqs 0 to 11 and
  // give 12. The call is qualified because the std::string arguments would otherwise bring
  // std::bind into the overload lookup.
  auto where = cli::bind(ctx, controlSocket, seat,
                         control::Binding{.Thread = id,
                                          .Resume = id,
                                          .Archive = res.Session,
                                          .ArchiveSeq = res.Turns});
  // The upload isn't undone when binding fails, so the message says that the turns are already
  // stored.
  if (!where) {
    return Errorf(
        "the turns are in truvel-sessions, but the seat's thread is not "
        "bound: %w",
        where.error());
  }
  res.Bound = *where;
  return res.print(*env.Stdout, *env.Stderr, asJson, false);
}

}  // namespace truvel::cli
