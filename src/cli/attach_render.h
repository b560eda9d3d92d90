// How an attached client shows a seat's events: as the text lines a person
// reads (plain, or coloured and made safe for a terminal), or as JSON lines
// for a program.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "control/protocol.h"

namespace truvel::cli {

// `text` trimmed, cut at its first line feed (then " …") and to at most
// 200 bytes on a character boundary (then "…").
std::string firstLine(std::string_view text);

// The option that an answer typed at a permission question chooses: "y",
// "n" and their synonyms the first allow or reject kind, a number from 1
// the option of that place, else an option id as typed. Null when none.
const control::Option* pickOption(const std::vector<control::Option>& options,
                                  std::string_view answer);

// How the text form reaches a terminal.
struct renderStyle {
  // Control characters in the seat's texts are shown escaped, so that an
  // agent's or a sender's text cannot drive the terminal.
  bool terminal = false;
  // Lines are coloured by what they tell.
  bool colour = false;
};

class renderer {
 public:
  // `out` must outlive the renderer.
  renderer(Writer& out, bool json, renderStyle style = {})
      : out_(out), json_(json), style_(style) {}

  // Writes the event's form.
  Error render(const control::Event& e);
  // The line "   . <text>" (nothing in JSON mode).
  Error notice(std::string_view text);
  // The line "!! <text>" (nothing in JSON mode).
  Error alert(std::string_view text);
  bool json() const { return json_; }

  // A turn that this client prompted.
  void addOwn(const std::string& turn) { own_.insert(turn); }
  bool isOwn(const std::string& turn) const { return own_.count(turn) > 0; }
  void forgetOwn(const std::string& turn) { own_.erase(turn); }

  bool midLine() const { return mid_; }

 private:
  enum class tone { plain, dim, alert, ask, start, done, inbox, tool };

  // Text unchanged; notes whether it ended a line.
  Error print(std::string_view text);
  // A line of its own: a line feed first when the last text left one open.
  Error line(std::string_view text, tone t = tone::plain);
  std::string safe(std::string_view text) const;

  Writer& out_;
  const bool json_;
  const renderStyle style_;
  bool mid_ = false;
  std::set<std::string> own_;
  std::set<std::string> streamed_;
};

}  // namespace truvel::cli
