/*
 * Finds a conversation's transcript files and turns their JSON lines into ordered turns.
 * ReadAntigravity chooses between the cut and the full file, ReadAntigravityFile opens one, and
 * ParseAntigravity splits it into lines that pass through decodeStep and then agyTurn; a line for
 * which either gives nothing adds no turn. The Truncated flag raised while parsing decides whether
 * the full file is tried. AntigravityLogs builds the folder layout that AntigravityID takes apart,
 * so the two must change together.
 */
#include "transcript/antigravity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace truvel::transcript {
namespace {

// Read in slices of this size; a line may span any number of them.
constexpr size_t kReadBuffer = 1 << 20;

// The keys of a step that matter here.
struct agyStep {
  std::optional<int64_t> StepIndex;
  std::string Source;
  std::string Type;
  std::string CreatedAt;
  std::string Content;
  std::vector<std::string> TruncatedFields;
};

// Nothing but a JSON object with keys of the right types is a step.
std::optional<agyStep> decodeStep(std::string_view line) {
  auto j = ParseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  agyStep s;
  JsonReader r(*j);
  int64_t idx = 0;
  // Stays unset when the key is missing, so that a real index of 0 is not mistaken for none.
  if (r.Int("step_index", &idx)) s.StepIndex = idx;
  r.String("source", &s.Source);
  r.String("type", &s.Type);
  r.String("created_at", &s.CreatedAt);
  r.String("content", &s.Content);
  r.StringList("truncated_fields", &s.TruncatedFields);
  if (r.Finish()) return std::nullopt;
  return s;
}

// What the user asked, without the context the agent wrapped around it.
std::string userRequest(std::string_view content) {
  constexpr std::string_view open = "<USER_REQUEST>";
  constexpr std::string_view close = "</USER_REQUEST>";
  constexpr std::string_view meta = "<ADDITIONAL_METADATA>";
  std::string_view s = content;
  // An opening tag without its closing one keeps everything after it. The metadata tag is looked
  // for only when there is no opening tag.
  if (size_t i = s.find(open); i != std::string_view::npos) {
    s = s.substr(i + open.size());
    if (size_t j = s.find(close); j != std::string_view::npos) {
      s = s.substr(0, j);
    }
  } else if (size_t m = s.find(meta); m != std::string_view::npos) {
    s = s.substr(0, m);
  }
  return std::string(TrimSpace(s));
}

std::optional<Turn> agyTurn(const agyStep& s, int64_t line) {
  Turn t;
  t.Step = s.StepIndex ? *s.StepIndex : line;
  if (!s.CreatedAt.empty()) {
    // A time that does not parse leaves At at zero, which ParseAntigravity later fills in.
    if (auto at = ParseRFC3339(s.CreatedAt)) t.At = *at;
  }
  if (s.Type == "USER_INPUT") {
    t.Role = "user";
    t.Body = userRequest(s.Content);
  } else if (s.Type == "PLANNER_RESPONSE" && s.Source != "USER_EXPLICIT") {
    t.Role = "assistant";
    t.Body = std::string(TrimSpace(s.Content));
  } else {
    return std::nullopt;
  }
  if (t.Body.empty()) return std::nullopt;
  return t;
}

// Zero stands for "no time", so a step stamped exactly at the epoch is treated as having none.
bool isZero(Time t) { return t.time_since_epoch().count() == 0; }

}  // namespace

Result<Parsed> ParseAntigravity(Reader& in, Time fallback) {
  Parsed out;
  int64_t lineNo = 0;
  auto take = [&](std::string_view line) {
    if (TrimSpace(line).empty()) return;
    lineNo++;
    auto step = decodeStep(line);
    if (!step) return;
    auto turn = agyTurn(*step, lineNo);
    if (!turn) return;
    // Checked only for steps that became turns: a cut text in a skipped step does not mark the
    // transcript as truncated.
    if (std::find(step->TruncatedFields.begin(), step->TruncatedFields.end(),
                  "content") != step->TruncatedFields.end()) {
      out.Truncated = true;
    }
    out.Turns.push_back(std::move(*turn));
  };

  std::string buf(kReadBuffer, '\0');
  std::string line;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The unfinished tail of this slice waits in `line` for the next read.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline. After a final newline `line` is empty and take() ignores
  // it.
  take(line);

  std::stable_sort(
      out.Turns.begin(), out.Turns.end(),
      [](const Turn& a, const Turn& b) { return a.Step < b.Step; });
  // Must follow the sort, since a missing time comes from the turn before it in step order: 10:00,
  // none, 10:05 becomes 10:00, 10:00, 10:05.
  Time last = fallback;
  for (auto& t : out.Turns) {
    if (isZero(t.At)) {
      t.At = last;
    } else {
      last = t.At;
    }
  }
  return out;
}

Result<Parsed> ReadAntigravityFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  Time fallback = SystemClock().Now();
  // Asks the open descriptor, not the path, so the time belongs to the file being read even if the
  // path is replaced. If this fails, the current time stands in.
  if (auto fi = Fstat(fd.get())) fallback = fi->mtime;
  FdReader in(fd.get());
  auto parsed = ParseAntigravity(in, fallback);
  if (!parsed) return Fail(Errorf("%s: %w", path, parsed.error()));
  return parsed;
}

Result<Read> ReadAntigravity(const std::string& brain, const std::string& id) {
  std::string logs = AntigravityLogs(brain, id);
  std::string cut = Join({logs, kTranscript});
  std::string full = Join({logs, kTranscriptFull});

  auto first = ReadAntigravityFile(cut);
  if (first && !first->Truncated) {
    return Read{std::move(first->Turns), false, cut};
  }
  // Only a missing file leads on to the full transcript; any other error ends the read here.
  if (!first && !IsNotExist(first.error())) return Fail(first.error());

  auto second = ReadAntigravityFile(full);
  if (second) return Read{std::move(second->Turns), second->Truncated, full};
  // Once the cut transcript has been read, a failure of the full one, whatever its cause, is not
  // reported and the cut turns are returned.
  if (!first) {
    if (IsNotExist(second.error())) {
      return Fail(
          Errorf("no Antigravity conversation %s: neither %s nor %s "
                 "exists",
                 id, cut, kTranscriptFull));
    }
    return Fail(second.error());
  }
  // The cut transcript is all there is.
  return Read{std::move(first->Turns), true, cut};
}

Result<std::string> LatestAntigravity(const std::string& brain) {
  auto names = ListDir(brain);
  if (!names) {
    return Fail(Errorf("Antigravity's conversations: %w", names.error()));
  }
  std::string best;
  std::optional<Time> bestAt;
  for (const auto& name : *names) {
    // Lstat does not follow links, so a symbolic link to a folder is passed over.
    auto di = Lstat(Join({brain, name}));
    if (!di || !di->IsDir()) continue;
    std::string logs = AntigravityLogs(brain, name);
    for (std::string_view file : {kTranscript, kTranscriptFull}) {
      auto fi = Stat(Join({logs, file}));
      if (!fi || !fi->IsRegular()) continue;
      // Either file can make a conversation the latest. On equal times the one found first stays.
      if (!bestAt || fi->mtime > *bestAt) {
        bestAt = fi->mtime;
        best = name;
      }
    }
  }
  if (!bestAt) {
    return Fail(
        Errorf("no Antigravity conversation has a transcript in %s", brain));
  }
  return best;
}

// For "/b/abc/.system_generated/logs/x.jsonl" this gives "abc"; the file's own name is not
// checked.
std::string AntigravityID(std::string_view path) {
  std::string logs = Dir(path);
  if (Base(logs) != "logs") return "";
  std::string sys = Dir(logs);
  if (Base(sys) != ".system_generated") return "";
  return Base(Dir(sys));
}

Result<std::string> AntigravityBrain() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return Join({*home, ".gemini", "antigravity-cli", "brain"});
}

std::string AntigravityLogs(std::string_view brain, std::string_view id) {
  return Join({brain, id, ".system_generated", "logs"});
}

}  // namespace truvel::transcript
