/*
 * Turns control events into lines for a person, or into JSON lines when json_ is set. render
 * chooses a form by event type and hands the text to print for streamed chunks or to line for
 * whole lines; both pass it through safe before writing to out_. Two pieces of state link the
 * calls: mid_ notes that the last chunk stopped mid-line, and streamed_ holds the turns whose text
 * has already been shown. pickOption reads a typed answer against the numbers that render prints.
 */
#include "cli/attach_render.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace truvel::cli {
namespace {

constexpr size_t kFirstLineMax = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string paren(const std::string& kind) {
  return kind.empty() ? "" : " (" + kind + ")";
}

std::string threadPart(const control::Event& e) {
  return e.Thread.empty() ? "" : ", thread " + e.Thread;
}

// The first match in list order wins. The result points into `opts`, so it is valid only while
// that vector lives unchanged.
const control::Option* firstOfKind(const std::vector<control::Option>& opts,
                                   std::string_view prefix) {
  for (const auto& o : opts) {
    if (o.Kind.starts_with(prefix)) return &o;
  }
  return nullptr;
}

}  // namespace

std::string firstLine(std::string_view text) {
  // Trimming comes first, so leading blank lines do not leave an empty result.
  std::string s(TrimSpace(text));
  if (size_t nl = s.find('\n'); nl != std::string::npos) {
    s = s.substr(0, nl) + " …";
  }
  // The limit counts bytes, not characters, and leaves out the mark added after the cut.
  if (s.size() > kFirstLineMax) {
    // Back to the start of the character the cut falls in: half a
    // character is bytes a terminal may take for controls.
    size_t cut = kFirstLineMax;
    size_t size = 0;
    // With 199 ASCII bytes and then a 3-byte character, i reaches 199, 199 + 3 passes 200, and the
    // cut moves back to 199. If a character ends exactly at 200, the cut stays there.
    for (size_t i = 0; i < kFirstLineMax; i += size) {
      DecodeRune(s, i, &size);
      if (i + size > kFirstLineMax) {
        cut = i;
        break;
      }
    }
    s = s.substr(0, cut) + "…";
  }
  return s;
}

const control::Option* pickOption(const std::vector<control::Option>& options,
                                  std::string_view answer) {
  std::string a = lower(answer);
  // These words take precedence over option IDs: when no option has the kind, the answer is null
  // and the search does not go on.
  if (a == "y" || a == "yes" || a == "allow") {
    return firstOfKind(options, "allow");
  }
  if (a == "n" || a == "no" || a == "deny" || a == "reject") {
    return firstOfKind(options, "reject");
  }
  // Nine digits at most keep the value, up to 999999999, within what stoul can return without
  // throwing.
  if (!answer.empty() && answer.size() <= 9 &&
      std::all_of(answer.begin(), answer.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    size_t n = std::stoul(std::string(answer));
    // Numbers count from 1, so "2" gives options[1]. Zero or a number past the end falls through
    // and may still match an ID.
    if (n >= 1 && n <= options.size()) return &options[n - 1];
  }
  for (const auto& o : options) {
    // IDs are compared with the answer as typed, not with its lowercase copy.
    if (o.ID == answer) return &o;
  }
  return nullptr;
}

std::string renderer::safe(std::string_view text) const {
  // Output that is not a terminal gets the bytes unchanged.
  if (!style_.terminal) return std::string(text);
  // "\r\n" is a line's end as some agents write it; a lone CR is escaped.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain.push_back(text[i]);
  }
  // A byte that is not UTF-8 is shown as its value: raw, 0x80 to 0x9f are
  // C1 controls to an 8-bit terminal.
  std::string valid;
  valid.reserve(plain.size());
  for (size_t i = 0; i < plain.size();) {
    size_t size = 0;
    // The size tells an invalid byte from a real U+FFFD in the text, which decodes to the same
    // rune but takes 3 bytes.
    if (DecodeRune(plain, i, &size) == kRuneError && size == 1) {
      unsigned char b = static_cast<unsigned char>(plain[i]);
      // The two digits are the high and low halves of the byte: 0x9f becomes \x9f.
      valid +=
          {'\\', 'x', "0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    } else {
      valid.append(plain, i, size);
    }
    i += size;
  }
  return EscapeControls(valid, LineBreaks::kKeep);
}

Error renderer::print(std::string_view text) {
  // back() below needs a non-empty string.
  if (text.empty()) return {};
  std::string s = safe(text);
  mid_ = s.back() != '\n';
  return out_.Write(s);
}

Error renderer::line(std::string_view text, tone t) {
  // Ends a chunk left mid-line, so after the chunk "abc" the line "x" goes out as "\nx\n".
  std::string s = mid_ ? "\n" : "";
  mid_ = false;
  const char* code = nullptr;
  if (style_.colour) {
    switch (t) {
      case tone::plain:
        break;
      case tone::dim:
        code = "2";
        break;
      case tone::alert:
        code = "1;31";
        break;
      case tone::ask:
        code = "1;33";
        break;
      case tone::start:
        code = "36";
        break;
      case tone::done:
        code = "32";
        break;
      case tone::inbox:
        code = "34";
        break;
      case tone::tool:
        code = "35";
        break;
    }
  }
  if (code) {
    // The colour codes are added outside safe, which handles only the text, so they reach the
    // terminal intact.
    s += Sprintf("\x1b[%sm", code) + safe(text) + "\x1b[0m\n";
  } else {
    s += safe(text) + "\n";
  }
  return out_.Write(s);
}

Error renderer::alert(std::string_view text) {
  // In JSON mode the output carries encoded events only, so alerts and notices are dropped here.
  if (json_) return {};
  return line(Sprintf("!! %s", text), tone::alert);
}

Error renderer::notice(std::string_view text) {
  if (json_) return {};
  return line(Sprintf("   . %s", text), tone::dim);
}

Error renderer::render(const control::Event& e) {
  if (json_) return out_.Write(control::EncodeLine(e));
  const std::string& t = e.Type;
  if (t == "chunk") {
    streamed_.insert(e.Turn);
    return print(e.Text);
  }
  if (t == "tool") {
    return line(
        Sprintf("   [tool] %s%s %s", e.Tool, paren(e.ToolKind), e.Status),
        tone::tool);
  }
  if (t == "error") return line(Sprintf("!! %s", e.Error), tone::alert);
  if (t == "state") {
    if (e.State != "paused" && e.State != "offline") return {};
    return line(Sprintf("   . the seat is %s", e.State), tone::dim);
  }
  if (t == "notice") return notice(e.Text);
  if (t == "nats.inbox") {
    std::string from = e.Sender.empty() ? "" : ", from " + e.Sender;
    return line(Sprintf("** NATS inbox message %s%s%s: %s", e.MsgID,
                        threadPart(e), from, firstLine(e.Text)),
                tone::inbox);
  }
  if (t == "permission") {
    // Without an ID there is nothing to answer, so only the outcome is shown; the attach session
    // likewise waits only on permissions with an ID.
    if (e.ID.empty()) {
      return line(Sprintf("   [permission] %s%s: %s", e.Tool, paren(e.ToolKind),
                          e.Outcome),
                  tone::tool);
    }
    if (Error err = line(Sprintf("?? %s asks to run %s%s", e.Turn, e.Tool,
                                 paren(e.ToolKind)),
                         tone::ask)) {
      return err;
    }
    if (!e.Input.empty()) {
      if (Error err = line(Sprintf("   input: %s", e.Input))) return err;
    }
    std::string opts = "   ";
    for (size_t i = 0; i < e.Options.size(); ++i) {
      const auto& o = e.Options[i];
      if (i > 0) opts += "  ";
      // The number shown is the index plus 1, which pickOption undoes; the two must change
      // together.
      opts += Sprintf("[%d] %s%s", int64_t(i + 1),
                      o.Name.empty() ? o.ID : o.Name, paren(o.Kind));
    }
    if (Error err = line(opts)) return err;
    return line("   answer: y (allow once), n (reject), or a number",
                tone::ask);
  }
  if (t == "turn.queued") {
    if (e.Position > 0) {
      if (Error err = line(
              Sprintf("   . %s queued, %d turn(s) ahead", e.Turn, e.Position),
              tone::dim)) {
        return err;
      }
    }
    if (!e.Text.empty()) return notice(e.Text);
    return {};
  }
  if (t == "turn.started") {
    // Depends on addOwn having been called for the turn, which the session does on the queued
    // reply to its prompt.
    if (isOwn(e.Turn)) {
      return line(Sprintf(">> %s (yours%s)", e.Turn, threadPart(e)),
                  tone::start);
    }
    if (e.Source == "nats") {
      return line(Sprintf(">> %s from the NATS inbox%s: %s", e.Turn,
                          threadPart(e), firstLine(e.Text)),
                  tone::start);
    }
    return line(Sprintf(">> %s from another client%s: %s", e.Turn,
                        threadPart(e), firstLine(e.Text)),
                tone::start);
  }
  if (t == "turn.finished") {
    // Erasing both answers the question and drops the entry; doing it before the error return
    // keeps failed turns from piling up in the set.
    bool streamed = streamed_.erase(e.Turn) > 0;
    if (!e.Error.empty()) {
      return line(Sprintf("<< %s failed: %s", e.Turn, e.Error), tone::alert);
    }
    // The final text is printed only if no chunk of this turn was.
    if (!streamed && !e.Text.empty()) {
      if (Error err = line(e.Text)) return err;
    }
    // Kind K, reason R and session S give "K: R (session S)"; empty parts are left out with their
    // punctuation.
    std::string summary = e.Kind;
    if (!e.Reason.empty()) summary += ": " + e.Reason;
    if (!e.ResumeID.empty()) summary += " (session " + e.ResumeID + ")";
    return line(Sprintf("<< %s %s", e.Turn, summary), tone::done);
  }
  // An event type with no branch above prints nothing and is not an error.
  return {};
}

}  // namespace truvel::cli
