// The one JSON tokenizer: every reader of JSON text (the tree parser, the
// raw-value finders, compaction, and the readers that find where a value
// ends on a socket) walks text through it, so that all of them accept and
// refuse the same bytes with the same error texts.
//
// It checks the grammar as it goes (one value; strings, escapes, numbers,
// literals; nesting bounded) and is resumable: text may arrive in pieces,
// each call seeing the earlier text plus what came since, and a token cut
// off by the end of the text is taken up again where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace truvel {

enum class JsonTok : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,  // an object key too: see key()
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the value is complete; end() is just past it
  kMore,   // the text ended before the value (only when not final)
  kError,  // error() says why; every later call returns kError again
};

class JsonTokenizer {
 public:
  // Nesting deeper than `max_depth` arrays/objects is the error
  // "json: exceeded max depth".
  explicit JsonTokenizer(int max_depth = 10000) : max_depth_(max_depth) {}

  // The next token of `text`, which holds the text of earlier calls and
  // perhaps more. `final` says that no more will come: a number at the end
  // is then complete, and a cut-off token is an error. After kEnd the
  // rest of the text is the caller's (white space, a next value, junk).
  JsonTok Next(std::string_view text, bool final = true);

  // The bytes of the last token: [start, end). After kEnd both are the
  // position just past the value.
  size_t start() const { return start_; }
  size_t end() const { return pos_; }
  // Whether the last kString was an object key.
  bool key() const { return key_; }
  // Open arrays and objects.
  size_t depth() const { return stack_.size(); }
  // Whether anything but white space has been seen.
  bool started() const { return started_; }
  // Whether the last kMore came in the middle of a number.
  bool in_number() const { return in_number_; }
  // The syntax error: "json: parse error at line L, column C: <why>", or
  // "json: exceeded max depth".
  const Error& error() const { return err_; }

 private:
  enum class Expect : uint8_t {
    kValue,       // a value
    kValueOrEnd,  // just after '['
    kKeyOrEnd,    // just after '{'
    kKey,         // after ',' in an object
    kColon,       // after a key
    kCommaOrEnd,  // after a member or element
    kDone,        // the value is complete
    kFailed,
  };

  JsonTok fail(std::string_view text, size_t at, std::string why);
  JsonTok badChar(std::string_view text, size_t at, std::string_view context);
  JsonTok valueDone(JsonTok tok);
  JsonTok string(std::string_view text, bool final);
  JsonTok number(std::string_view text, bool final);
  JsonTok literal(std::string_view text, bool final, std::string_view word,
                  JsonTok tok);

  int max_depth_;
  size_t pos_ = 0;
  size_t start_ = 0;
  // Inside a string cut off by the end of the text: where to go on.
  size_t resume_ = 0;
  std::vector<char> stack_;  // '{' or '['
  Expect expect_ = Expect::kValue;
  bool key_ = false;
  bool started_ = false;
  bool in_number_ = false;
  Error err_;
};

// The error of a syntax fault at byte `at` of `text`:
// "json: parse error at line L, column C: <why>".
Error JsonSyntaxError(std::string_view text, size_t at, std::string_view why);

// Checks that only white space follows the value that ended at `end`:
// "invalid character %q after top-level value" otherwise.
Error JsonCheckRest(std::string_view text, size_t end);

// Decodes a string token (quotes included) that the tokenizer accepted:
// escapes resolved, invalid UTF-8 and a \u escape of a surrogate that is
// not half of a pair read as U+FFFD, as Go's decoder has them.
std::string DecodeJsonString(std::string_view token);

// Finds where the first JSON value of a text that arrives in pieces ends.
class JsonValueEnd {
 public:
  explicit JsonValueEnd(int max_depth = 10000) : tok_(max_depth) {}

  // Scans `text` (the earlier text plus what came since). True once the
  // value is complete: end() is its length. False while more is needed.
  // With `final` (the input has ended), a number at the end completes the
  // value. The tokenizer's error when the text cannot be JSON.
  Result<bool> Scan(std::string_view text, bool final = false);

  size_t end() const { return tok_.end(); }
  bool started() const { return tok_.started(); }
  // Whether the text so far is a top-level number that the end of the
  // input would complete.
  bool scalar() const { return tok_.in_number() && tok_.depth() == 0; }

 private:
  JsonTokenizer tok_;
};

}  // namespace truvel
