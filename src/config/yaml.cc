/*
 * Turns YAML text into trees of Node by pulling libyaml events, one document for each call of
 * Stream::Next. Every event comes through Impl::next; document() handles the stream and document
 * markers, and node() recurses through the content, giving plain scalars a type tag by their
 * spelling. Aliases share the anchored node instead of copying it, and their expanded size is
 * charged to totals that last as long as the stream. IntValue later turns a scalar tagged !!int
 * into a number, using the same parser that chose the tag.
 */
#include "config/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "base/format.h"

namespace truvel::config::yaml {

namespace {

bool isNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Words such as yes, no, on and off are not booleans here and stay strings.
bool isBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" ||
         s == "False" || s == "FALSE";
}

// Refuses the empty string, so a sign with nothing after it is not a number.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
  }
  return true;
}

// Magnitude of an unsigned integer in the forms 0x.., 0o.., 0b.., 0..
// (octal) or decimal; nullopt when not one, or above uint64.
std::optional<uint64_t> parseMagnitude(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A leading zero means octal: 010 is 8. 08 has no octal reading, so it is no integer, and
    // resolvePlain then tags it !!float.
    base = 8, s.remove_prefix(1);
  }
  if (!allDigits(s, base)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tests before multiplying whether v * base + d would pass the uint64 maximum.
    // 18446744073709551615 still fits; with a last digit of 6 the bound drops to
    // 1844674407370955160, one below v, and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return std::nullopt;
    }
    v = v * base + d;
  }
  return v;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloatText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional: 1. is a float.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool isSpecialFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" ||
         s == ".NaN" || s == ".NAN";
}

// The core schema's tag for a plain scalar.
std::string resolvePlain(std::string_view s) {
  // The order matters. The null test takes the empty string, so s[0] below is valid, and integers
  // are tried before floats because isFloatText accepts bare digits too. A whole number above
  // uint64 therefore ends up as !!float.
  if (isNull(s)) return "!!null";
  if (isBool(s)) return "!!bool";
  if (isSpecialFloat(s)) return "!!float";
  if (std::string_view("+-.0123456789").find(s[0]) == std::string_view::npos) {
    return "!!str";
  }
  std::string t = withoutUnderscores(s);
  std::string_view mag = t;
  if (!mag.empty() && (mag[0] == '+' || mag[0] == '-')) mag.remove_prefix(1);
  if (parseMagnitude(mag)) return "!!int";
  if (isFloatText(t)) return "!!float";
  return "!!str";
}

std::string shortTag(const char* tag) {
  std::string_view t(tag);
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (t.starts_with(kPrefix))
    return "!!" + std::string(t.substr(kPrefix.size()));
  return std::string(t);
}

// Stops at the maximum, since a wrapped sum would look small and slip under the alias limits.
size_t saturatingAdd(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b
             ? std::numeric_limits<size_t>::max()
             : a + b;
}

// Frees an event on every path.
struct Event {
  // Has no value until Impl::next fills it, so each Event must go through next before its
  // destructor runs.
  yaml_event_t e;
  ~Event() { yaml_event_delete(&e); }
};

}  // namespace

std::optional<int64_t> IntValue(const Node& n) {
  if (n.kind != Kind::kScalar || n.tag != "!!int") return std::nullopt;
  std::string t = withoutUnderscores(n.value);
  std::string_view mag = t;
  bool neg = false;
  if (!mag.empty() && (mag[0] == '+' || mag[0] == '-')) {
    neg = mag[0] == '-';
    mag.remove_prefix(1);
  }
  std::optional<uint64_t> v = parseMagnitude(mag);
  if (!v) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed and
    // becomes the int64 minimum. The subtraction is done unsigned, where it cannot overflow.
    if (*v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
      return std::nullopt;
    }
    return int64_t(0 - *v);
  }
  if (*v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(*v);
}

std::string Excerpt(std::string_view value) {
  if (value.size() <= 10) return std::string(value);
  // Seven bytes and the dots make ten at most. If a two-byte character fills bytes 6 and 7,
  // value[7] is a continuation byte and the cut moves back to 6.
  size_t cut = 7;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(value.substr(0, cut)) + "...";
}

struct Stream::Impl {
  // A view, not a copy: the caller's bytes must outlive the stream, as libyaml reads from them
  // too.
  std::string_view data;
  yaml_parser_t parser;
  bool started = false;
  bool done = false;
  Error failed;
  // Both totals run on across documents; only the anchors are cleared between them.
  size_t alias_nodes = 0;
  size_t alias_bytes = 0;
  std::map<std::string, NodePtr> anchors;

  // What aliases may add grows with the document, up to a fixed ceiling: a
  // small file cannot expand into megabytes.
  size_t aliasBytesLimit() const {
    return std::min(kMaxAliasBytes,
                    std::max(kMinAliasBytes, kAliasBytesPerByte * data.size()));
  }

  Error parserError() {
    const char* problem = parser.problem
                              ? parser.problem
                              : "unknown problem parsing YAML content";
    if (parser.error == YAML_MEMORY_ERROR)
      return Error::New("yaml: out of memory");
    size_t line = 0;
    if (parser.error == YAML_READER_ERROR) {
      // Reader errors carry a byte offset but no mark.
      size_t off = std::min(parser.problem_offset, data.size());
      line = 1 + std::count(data.begin(), data.begin() + off, '\n');
    } else {
      line = parser.problem_mark.line + 1;
    }
    return Error::New(Sprintf("yaml: line %d: %s", line, problem));
  }

  Result<bool> next(Event* ev) {
    if (!yaml_parser_parse(&parser, &ev->e)) {
      // libyaml leaves the event unset on failure; give the destructor a
      // harmless one.
      std::memset(&ev->e, 0, sizeof ev->e);
      return Fail(parserError());
    }
    return true;
  }

  // Builds the node that starts with `ev`, reading events until it is
  // complete.
  Result<NodePtr> node(Event& ev, int depth) {
    int line = int(ev.e.start_mark.line) + 1;
    // The root has depth 1, and the limit also bounds the recursion of this method.
    if (depth > kMaxDepth) {
      return Fail(Error::New(
          Sprintf("yaml: line %d: exceeded max depth of %d", line, kMaxDepth)));
    }
    auto n = std::make_shared<Node>();
    n->line = line;
    const char* anchor = nullptr;
    switch (ev.e.type) {
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(ev.e.data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return Fail(Error::New(Sprintf(
              "yaml: line %d: unknown anchor '%s' referenced", line, name)));
        }
        // An alias is charged the full expanded size of its target, nested aliases included: if a
        // is 10 bytes and b is [*a, *a], each *b adds 20.
        alias_nodes = saturatingAdd(alias_nodes, it->second->expanded);
        alias_bytes = saturatingAdd(alias_bytes, it->second->expanded_bytes);
        if (alias_nodes > kMaxAliasNodes || alias_bytes > aliasBytesLimit()) {
          return Fail(Error::New("yaml: document contains excessive aliasing"));
        }
        // The shared node keeps the line of its definition, not that of the alias.
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.e.data.scalar;
        anchor = reinterpret_cast<const char*>(s.anchor);
        n->kind = Kind::kScalar;
        n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        n->plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        const char* tag = reinterpret_cast<const char*>(s.tag);
        // Only an untagged plain scalar is typed by its spelling: 12 is !!int, but a quoted 12, or
        // one tagged with a bare !, is !!str.
        if (tag && std::strcmp(tag, "!") != 0) {
          n->tag = shortTag(tag);
        } else if (n->plain && s.plain_implicit && !tag) {
          n->tag = resolvePlain(n->value);
        } else {
          n->tag = "!!str";
        }
        n->expanded_bytes = n->value.size();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        anchor =
            reinterpret_cast<const char*>(seq ? ev.e.data.sequence_start.anchor
                                              : ev.e.data.mapping_start.anchor);
        n->kind = seq ? Kind::kSequence : Kind::kMapping;
        n->tag = seq ? "!!seq" : "!!map";
        yaml_event_type_t end =
            seq ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
        for (;;) {
          Event child;
          auto r = next(&child);
          if (!r) return Fail(r.error());
          // Nested collections consume their own end events in the recursion, so the first end
          // seen here closes this node.
          if (child.e.type == end) break;
          auto c = node(child, depth + 1);
          if (!c) return Fail(c.error());
          n->expanded = saturatingAdd(n->expanded, (*c)->expanded);
          n->expanded_bytes =
              saturatingAdd(n->expanded_bytes, (*c)->expanded_bytes);
          // Children of a mapping lie flat, key and value in turn. The sizes above must be read
          // before this move empties c.
          n->children.push_back(std::move(*c));
        }
        break;
      }
      default:
        return Fail(Error::New(Sprintf("yaml: line %d: unexpected event %d",
                                       line, int(ev.e.type))));
    }
    // Registered only once the node is complete, so a node cannot contain an alias to itself and
    // the tree has no cycles. A reused name points later aliases to the newer node.
    if (anchor) anchors[anchor] = n;
    return NodePtr(n);
  }

  // Reads one document through its end event, so the next call starts at a document start or the
  // stream end. A null pointer means the end; an empty document is a !!null scalar instead.
  Result<NodePtr> document() {
    Event ev;
    if (auto r = next(&ev); !r) return Fail(r.error());
    if (ev.e.type == YAML_STREAM_START_EVENT) {
      Event ev2;
      if (auto r = next(&ev2); !r) return Fail(r.error());
      // Swapping leaves the stream start in ev2, whose destructor frees it.
      std::swap(ev.e, ev2.e);
    }
    if (ev.e.type == YAML_STREAM_END_EVENT) {
      done = true;
      return NodePtr();
    }
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) {
      return Fail(Error::New("yaml: expected a document"));
    }
    anchors.clear();
    Event root_ev;
    if (auto r = next(&root_ev); !r) return Fail(r.error());
    auto root = node(root_ev, 1);
    if (!root) return Fail(root.error());
    Event end;
    if (auto r = next(&end); !r) return Fail(r.error());
    if (end.e.type != YAML_DOCUMENT_END_EVENT) {
      return Fail(Error::New("yaml: expected the end of the document"));
    }
    return root;
  }
};

Stream::Stream(std::string_view data) : impl_(std::make_unique<Impl>()) {
  // A leading byte order mark is no content. libyaml, told the encoding,
  // skips it as if it were one column wide, which shifts the first line's
  // indentation and splits a block mapping into two documents.
  if (data.starts_with("\xef\xbb\xbf")) data.remove_prefix(3);
  impl_->data = data;
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(
      &impl_->parser, reinterpret_cast<const unsigned char*>(data.data()),
      data.size());
  yaml_parser_set_encoding(&impl_->parser, YAML_UTF8_ENCODING);
}

Stream::~Stream() { yaml_parser_delete(&impl_->parser); }

// A failure is final: the same error is returned on each later call, and the parser is not run
// again. Success with a null node means there are no more documents.
Result<NodePtr> Stream::Next() {
  if (impl_->failed) return Fail(impl_->failed);
  if (impl_->done) return NodePtr();
  auto r = impl_->document();
  if (!r) impl_->failed = r.error();
  return r;
}

}  // namespace truvel::config::yaml
