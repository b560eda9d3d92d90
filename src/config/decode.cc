#include "config/decode.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace truvel::config {

namespace {

using yaml::Kind;
using yaml::Node;

bool isNull(const Node& n) {
  return n.kind == Kind::kScalar && n.tag == "!!null";
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A key as the message shows it: as written, unless it holds control
// characters (an escaped NUL or line feed), which are shown quoted.
std::string printable(std::string_view key) {
  return hasControl(key) ? Quote(key) : std::string(key);
}

class Decoder {
 public:
  // Shape errors so far, each "line N: ...".
  std::vector<std::string> errors;
  // A duration error: ends decoding.
  Error fatal;

  void typeError(const Node& n, std::string_view into) {
    std::string shown;
    if (n.kind == Kind::kScalar) {
      // Quoted when it holds control characters, so that a value's line
      // feed cannot split one problem over two lines, nor an escape
      // sequence reach the terminal of whoever reads the message.
      std::string ex = yaml::Excerpt(n.value);
      shown = hasControl(ex) ? " " + Quote(ex) : " `" + ex + "`";
    }
    errors.push_back(Sprintf("line %d: cannot unmarshal %s%s into %s", n.line,
                             n.tag, shown, into));
  }

  void str(const Node& n, std::string* out) {
    if (isNull(n)) return;
    if (n.kind != Kind::kScalar) return typeError(n, "string");
    *out = n.value;
  }

  void int64(const Node& n, int64_t* out) {
    if (isNull(n)) return;
    if (auto v = yaml::IntValue(n)) {
      *out = *v;
      return;
    }
    typeError(n, "int64");
  }

  void boolean(const Node& n, bool* out) {
    if (isNull(n)) return;
    if (n.kind == Kind::kScalar) {
      const std::string& v = n.value;
      if (n.tag == "!!bool") {
        // An explicit !!bool tag on any other text is no boolean at all,
        // not a quiet false.
        if (v == "true" || v == "True" || v == "TRUE") {
          *out = true;
          return;
        }
        if (v == "false" || v == "False" || v == "FALSE") {
          *out = false;
          return;
        }
        return typeError(n, "bool");
      }
      // The YAML 1.1 words, for a field that can only be a boolean.
      if (n.tag == "!!str") {
        if (v == "y" || v == "Y" || v == "yes" || v == "Yes" || v == "YES" ||
            v == "on" || v == "On" || v == "ON") {
          *out = true;
          return;
        }
        if (v == "n" || v == "N" || v == "no" || v == "No" || v == "NO" ||
            v == "off" || v == "Off" || v == "OFF") {
          *out = false;
          return;
        }
      }
    }
    typeError(n, "bool");
  }

  // A duration must be a string scalar with units: an unquoted 30 is a
  // number, and reading it as 30ns would surprise everyone.
  void duration(const Node& n, Duration* out) {
    if (isNull(n) || fatal) return;
    if (n.kind == Kind::kScalar && n.tag == "!!str") {
      if (auto d = ParseDuration(n.value)) {
        *out = *d;
        return;
      }
    }
    fatal = Error::New(Sprintf(
        "line %d: %q is not a duration with a unit, such as 30s, 5m or 1h",
        n.line, n.kind == Kind::kScalar ? n.value : std::string()));
  }

  void strList(const Node& n, std::vector<std::string>* out) {
    if (isNull(n)) {
      out->clear();
      return;
    }
    if (n.kind != Kind::kSequence) return typeError(n, "[]string");
    out->clear();
    for (const auto& item : n.children) {
      // A null item is an empty text, not a dropped one: an allow_senders
      // list whose only item is empty must be refused, never read as an
      // empty list that lets every sender in.
      if (isNull(*item)) {
        out->emplace_back();
        continue;
      }
      if (item->kind != Kind::kScalar) {
        typeError(*item, "string");
        continue;
      }
      out->push_back(item->value);
    }
  }

  void strMap(const Node& n, std::map<std::string, std::string>* out) {
    if (isNull(n)) {
      out->clear();
      return;
    }
    if (n.kind != Kind::kMapping) return typeError(n, "map[string]string");
    if (!uniqueKeys(n)) return;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& k = *n.children[i];
      const Node& v = *n.children[i + 1];
      if (k.kind != Kind::kScalar) {
        typeError(k, "string");
        continue;
      }
      std::string key = isNull(k) ? std::string() : k.value;
      if (isNull(v)) {
        (*out)[key] = "";
      } else if (v.kind != Kind::kScalar) {
        typeError(v, "string");
      } else {
        (*out)[key] = v.value;
      }
    }
  }

  // Decodes a mapping into a record named `type` (found `where` in the
  // file, as a person names it); `field` decodes one key and answers false
  // when the record has no such key.
  void record(const Node& n, std::string_view type, std::string_view where,
              const std::function<bool(std::string_view, const Node&)>& field) {
    if (isNull(n)) return;
    if (n.kind != Kind::kMapping) return typeError(n, type);
    if (!uniqueKeys(n)) return;
    for (size_t i = 0; i + 1 < n.children.size() && !fatal; i += 2) {
      const Node& k = *n.children[i];
      if (k.kind != Kind::kScalar) {
        typeError(k, "string");
        continue;
      }
      std::string_view key = isNull(k) ? std::string_view() : k.value;
      if (!field(key, *n.children[i + 1])) {
        errors.push_back(Sprintf("line %d: unknown key %s in %s", k.line,
                                 printable(key), where));
      }
    }
  }

  void mcpServer(const Node& n, MCPServer* s) {
    record(n, "config.MCPServer", "a driver.mcp_servers entry",
           [&](std::string_view k, const Node& v) {
             if (k == "name") return str(v, &s->Name), true;
             if (k == "command") return str(v, &s->Command), true;
             if (k == "args") return strList(v, &s->Args), true;
             if (k == "env") return strMap(v, &s->Env), true;
             if (k == "type") return str(v, &s->Type), true;
             if (k == "url") return str(v, &s->URL), true;
             if (k == "headers") return strMap(v, &s->Headers), true;
             return false;
           });
  }

  void mcpServers(const Node& n, std::vector<MCPServer>* out) {
    out->clear();
    if (isNull(n)) return;
    if (n.kind != Kind::kSequence) {
      return typeError(n, "[]config.MCPServer");
    }
    for (const auto& item : n.children) {
      MCPServer s;
      mcpServer(*item, &s);
      out->push_back(std::move(s));
    }
  }

  void driver(const Node& n, Driver* d) {
    record(n, "config.Driver", "driver",
           [&](std::string_view k, const Node& v) {
             if (k == "kind") return str(v, &d->Kind), true;
             if (k == "command") return str(v, &d->Command), true;
             if (k == "args") return strList(v, &d->Args), true;
             if (k == "model") return str(v, &d->Model), true;
             if (k == "permissions") return str(v, &d->Permissions), true;
             if (k == "mcp_servers") return mcpServers(v, &d->MCPServers), true;
             if (k == "idle_timeout") return duration(v, &d->IdleTimeout), true;
             return false;
           });
  }

  void limits(const Node& n, Limits* l) {
    record(n, "config.Limits", "limits",
           [&](std::string_view k, const Node& v) {
             if (k == "turn_timeout") return duration(v, &l->TurnTimeout), true;
             if (k == "max_turns_per_hour")
               return int64(v, &l->MaxTurnsPerHour), true;
             if (k == "cpu_quota") return str(v, &l->CPUQuota), true;
             if (k == "memory_max") return str(v, &l->MemoryMax), true;
             return false;
           });
  }

  void sessions(const Node& n, Sessions* s) {
    record(n, "config.Sessions", "sessions",
           [&](std::string_view k, const Node& v) {
             if (k == "enabled") return boolean(v, &s->Enabled), true;
             if (k == "transcript") return str(v, &s->Transcript), true;
             return false;
           });
  }

  void manifest(const Node& n, Manifest* m) {
    record(n, "config.Manifest", "the manifest",
           [&](std::string_view k, const Node& v) {
             if (k == "version") return int64(v, &m->Version), true;
             if (k == "seat") return str(v, &m->Seat), true;
             if (k == "scope") return str(v, &m->Scope), true;
             if (k == "driver") return driver(v, &m->Driver), true;
             if (k == "workspace") return str(v, &m->Workspace), true;
             if (k == "env") return strMap(v, &m->Env), true;
             if (k == "allow_senders")
               return strList(v, &m->AllowSenders), true;
             if (k == "limits") return limits(v, &m->Limits), true;
             if (k == "ack_wait") return duration(v, &m->AckWait), true;
             if (k == "sessions") return sessions(v, &m->Sessions), true;
             if (k == "presence_interval") {
               return duration(v, &m->PresenceInterval), true;
             }
             return false;
           });
  }

 private:
  // A key written twice in one mapping is an error, and the mapping is not
  // decoded: which of the two values was meant is anyone's guess.
  bool uniqueKeys(const Node& n) {
    size_t before = errors.size();
    std::unordered_map<std::string_view, int> seen;
    for (size_t i = 0; i < n.children.size(); i += 2) {
      const Node& k = *n.children[i];
      if (k.kind != Kind::kScalar) continue;
      auto [it, fresh] = seen.emplace(k.value, k.line);
      if (!fresh) {
        errors.push_back(
            Sprintf("line %d: mapping key %s already defined at line %d",
                    k.line, Quote(k.value), it->second));
      }
    }
    return errors.size() == before;
  }
};

}  // namespace

Error decodeManifest(const yaml::Node& root, Manifest* m) {
  Decoder d;
  d.manifest(root, m);
  if (d.fatal) return d.fatal;
  if (d.errors.empty()) return {};
  // One problem per line, each naming its line in the file.
  std::string msg;
  for (const auto& e : d.errors) msg += (msg.empty() ? "" : "\n") + e;
  return Error::New(msg);
}

}  // namespace truvel::config
