// A small YAML document tree built from libyaml's event stream. It keeps
// what strict decoding needs and libyaml's events alone do not give: the
// line of every node, whether a scalar was written plain (so that 30 and
// "30" differ), resolved core tags, duplicate-key detection left to the
// decoder, and hard bounds on nesting depth and alias expansion so that no
// input can exhaust the stack or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace truvel::config::yaml {

enum class Kind { kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kScalar;
  // The resolved tag in short form: "!!null", "!!bool", "!!int", "!!float",
  // "!!str", "!!seq", "!!map", or an explicit tag as written.
  std::string tag;
  std::string value;   // a scalar's text
  bool plain = false;  // a scalar written without quotes or block style
  int line = 0;        // 1-based line of the node's first character
  // Sequence items; for a mapping, keys and values alternating. Aliases
  // share the anchored node.
  std::vector<std::shared_ptr<const Node>> children;
  // Nodes and scalar bytes reachable from here with every alias expanded.
  size_t expanded = 1;
  size_t expanded_bytes = 0;
};
using NodePtr = std::shared_ptr<const Node>;

// Bounds applied while building a document: nesting depth, and the nodes and
// scalar bytes that aliases may add to a document when expanded (see
// kAliasBytesPerByte).
inline constexpr int kMaxDepth = 100;
inline constexpr size_t kMaxAliasNodes = 100000;
inline constexpr size_t kMaxAliasBytes = 4 << 20;
// Below that ceiling, aliases add at most this many bytes per byte of the
// document, and never less than kMinAliasBytes in all.
inline constexpr size_t kAliasBytesPerByte = 4;
inline constexpr size_t kMinAliasBytes = 16 << 10;

// Reads the documents of one YAML stream in order. `data` must outlive the
// Stream. Not copyable.
class Stream {
 public:
  explicit Stream(std::string_view data);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next document's root node; nullptr at the end of the stream. After
  // an error the stream stays failed.
  Result<NodePtr> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of an "!!int" scalar, or nullopt when it is not one or does not
// fit in 64 signed bits. Accepts 0x, 0o, 0b, leading-zero octal, a sign and
// "_" separators.
std::optional<int64_t> IntValue(const Node& n);

// The text of a shortened scalar for messages: at most 10 bytes as is, else
// the first 7 (whole characters) and "...".
std::string Excerpt(std::string_view value);

}  // namespace truvel::config::yaml
