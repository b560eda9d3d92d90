/*
 * Decodes a plain status answer in one pass, straight into the records and without building a JSON
 * tree. DecodeStatusAnswer and the Read functions hand each object to Reader::Object, which calls
 * back per key; Member turns the key into an index, and a switch picks the typed read for that
 * field. All of them advance one shared cursor that is not wound back after a failure, and targets
 * may be half filled by then. A false therefore has to travel up to DecodeStatusAnswer, which
 * drops the partial result and answers nullopt.
 */
#include "daemonclient/status_decode.h"

#include <array>
#include <charconv>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace truvel::daemonclient {

namespace {

// Thrown nowhere: every step answers false when the text leaves the plain
// form, and the caller gives up.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' ||
                              t_[i_] == '\n' || t_[i_] == '\r')) {
      i_++;
    }
  }
  // Moves past `c` only when it is the next character after whitespace; on false just the
  // whitespace is consumed, so callers can try one character after another.
  bool Take(char c) {
    Space();
    if (i_ < t_.size() && t_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Space();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool AtEnd() {
    Space();
    return i_ == t_.size();
  }
  bool Null() { return Word("null"); }

  // Copies runs of plain ASCII whole and handles escapes between them. For the text a\nb with a
  // written backslash, it appends "a", then a line feed, then starts a new run at "b". Control
  // characters, bytes from 0x80 up and a missing closing quote give up.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    for (;;) {
      size_t start = i_;
      while (i_ < t_.size()) {
        // Unsigned, because where char is signed a byte such as 0xC3 would be negative and fail
        // the test against 0x80.
        unsigned char c = t_[i_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      out->append(t_.substr(start, i_ - start));
      if (i_ >= t_.size()) return false;
      char c = t_[i_];
      if (c == '"') {
        i_++;
        return true;
      }
      if (c != '\\' || i_ + 1 >= t_.size()) return false;
      char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        default:
          return false;  // \u and the rest: the general decoder
      }
    }
  }
  // A text, or null (which leaves `out` as it is).
  bool Text(std::string* out) {
    if (Null()) return true;
    return String(out);
  }
  // Null leaves `out` as it is. A fraction or exponent gives up, so 12.5 stops at the point and
  // answers false instead of reading 12.
  bool Int(int64_t* out) {
    if (Null()) return true;
    Space();
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') i_++;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') i_++;
    if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) {
      return false;
    }
    // Fails when there are no digits, as for a lone minus sign, and when the value does not fit,
    // as for 9223372036854775808.
    auto r = std::from_chars(t_.data() + start, t_.data() + i_, *out);
    return r.ec == std::errc() && r.ptr == t_.data() + i_;
  }
  bool Bool(bool* out) {
    if (Null()) return true;
    if (Word("true")) {
      *out = true;
      return true;
    }
    if (Word("false")) {
      *out = false;
      return true;
    }
    return false;
  }
  bool Time(truvel::Time* out) {
    if (Null()) return true;
    std::string s;
    if (!String(&s)) return false;
    auto t = ParseRFC3339(s);
    if (!t) return false;
    *out = *t;
    return true;
  }
  // Any value, passed over.
  bool Skip(int depth = 0) {
    // Bounds the recursion on nested input. The outermost value has depth 0, so 65 nested empty
    // arrays still pass and 66 give up.
    if (depth > 64) return false;
    Space();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '"') {
      std::string s;
      return String(&s);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i_++;
      if (Take(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string k;
          if (!String(&k) || !Take(':')) return false;
        }
        // A comma must be followed by another value: in [1,] this call meets the bracket, finds no
        // value there and answers false.
        if (!Skip(depth + 1)) return false;
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    if (Word("true") || Word("false") || Word("null")) return true;
    // Skipped numbers go through Int too, so an unknown member holding 1.5 makes the whole answer
    // give up.
    int64_t n;
    return Int(&n);
  }

  // The members of an object: `field(key)` reads each value and answers
  // false to give up.
  template <class F>
  bool Object(F field) {
    // Null is not an object here and gives up, unlike in the scalar reads.
    if (!Take('{')) return false;
    if (Take('}')) return true;
    std::string key;
    for (;;) {
      if (!String(&key) || !Take(':') || !field(key)) return false;
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

 private:
  bool Word(std::string_view w) {
    Space();
    // No check for a word boundary: in "nullx" the word matches, and the caller's next Take then
    // fails on the x. substr throws when i_ is past the end, so each step must keep i_ within
    // t_.size().
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::string_view t_;
  size_t i_ = 0;
};

// Reads the member `key` when it is one of `names` (each at most once);
// an unknown key that the general decoder would fold onto a name gives up.
template <size_t N, class F>
bool Member(Reader& r, const std::string& key,
            const std::array<std::string_view, N>& names, uint64_t* seen,
            F read) {
  for (size_t n = 0; n < N; n++) {
    if (key == names[n]) {
      // Bit n of `seen` stands for names[n], which limits a table to 64 names. The mask belongs to
      // one object, so each reader starts its own at 0.
      if (*seen & (uint64_t(1) << n)) return false;
      *seen |= uint64_t(1) << n;
      return read(n);
    }
  }
  for (auto name : names) {
    if (KeyFoldEqual(key, name)) return false;
  }
  return r.Skip();
}

bool ReadNATS(Reader& r, NATSInfo* o) {
  static constexpr std::array<std::string_view, 3> kNames = {"url", "connected",
                                                             "last_nats_error"};
  uint64_t seen = 0;
  return r.Object([&](const std::string& key) {
    return Member(r, key, kNames, &seen, [&](size_t n) {
      // The case numbers are positions in kNames, and default takes the last name; a change to the
      // table must be matched here.
      switch (n) {
        case 0:
          return r.Text(&o->URL);
        case 1:
          return r.Bool(&o->Connected);
        default:
          return r.Text(&o->LastNATSError);
      }
    });
  });
}

bool ReadSession(Reader& r, SessionInfo* o) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "id",     "scope",   "tenant", "name", "pid",   "spiffe_id",
      "socket", "started", "seat",   "env",  "inbox", "seat_nats"};
  uint64_t seen = 0;
  return r.Object([&](const std::string& key) {
    return Member(r, key, kNames, &seen, [&](size_t n) {
      switch (n) {
        case 0:
          return r.Text(&o->ID);
        case 1:
          return r.Text(&o->Scope);
        case 2:
          return r.Text(&o->Tenant);
        case 3:
          return r.Text(&o->Name);
        case 4:
          return r.Int(&o->Pid);
        case 5:
          return r.Text(&o->SPIFFEID);
        case 6:
          return r.Text(&o->Socket);
        case 7:
          return r.Time(&o->Started);
        case 8:
          return r.Text(&o->Seat);
        case 9:
          return r.Text(&o->Env);
        case 10:
          return r.Text(&o->Inbox);
        default: {
          if (r.Peek('n')) return false;  // null: the general decoder
          // Filled aside, so SeatNATS becomes present only once its object has been read whole. An
          // empty object still makes it present, with zero values.
          NATSInfo info;
          if (!ReadNATS(r, &info)) return false;
          o->SeatNATS = std::move(info);
          return true;
        }
      }
    });
  });
}

bool ReadStatus(Reader& r, Status* o) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "version", "pid",        "network", "tenant",  "person",
      "machine", "last_error", "nats",    "sessions"};
  uint64_t seen = 0;
  return r.Object([&](const std::string& key) {
    return Member(r, key, kNames, &seen, [&](size_t n) {
      switch (n) {
        case 0:
          return r.Text(&o->Version);
        case 1:
          return r.Int(&o->Pid);
        case 2:
          return r.Text(&o->Network);
        case 3:
          return r.Text(&o->Tenant);
        case 4:
          return r.Text(&o->Person);
        case 5:
          return r.Text(&o->Machine);
        case 6:
          return r.Text(&o->LastError);
        case 7:
          // NATS is a plain member, not an optional one, so it is filled in place; a null here
          // gives up inside Object.
          return ReadNATS(r, &o->NATS);
        default: {
          if (!r.Take('[')) return false;
          if (r.Take(']')) return true;
          for (;;) {
            // A new record each round, so that a key absent from one session does not keep the
            // value of the session before it.
            SessionInfo s;
            if (!ReadSession(r, &s)) return false;
            o->Sessions.push_back(std::move(s));
            if (r.Take(']')) return true;
            if (!r.Take(',')) return false;
          }
        }
      }
    });
  });
}

}  // namespace

std::optional<Response> DecodeStatusAnswer(std::string_view text) {
  // The names from "session" on are listed although they are not read: Member would pass over an
  // unknown key, while a listed one reaches the default case and gives up.
  static constexpr std::array<std::string_view, 9> kNames = {
      "ok",     "error",     "code",     "status", "session",
      "events", "published", "archived", "history"};
  Reader r(text);
  Response resp;
  uint64_t seen = 0;
  bool ok = r.Object([&](const std::string& key) {
    return Member(r, key, kNames, &seen, [&](size_t n) {
      switch (n) {
        case 0:
          return r.Bool(&resp.OK);
        case 1:
          return r.Text(&resp.Error);
        case 2:
          return r.Text(&resp.Code);
        case 3: {
          // A null status is left to the caller's other path, as ReadSession does for a null
          // seat_nats.
          if (r.Peek('n')) return false;
          daemonclient::Status st;
          if (!ReadStatus(r, &st)) return false;
          resp.Status = std::move(st);
          return true;
        }
        default:
          return false;  // not a status answer
      }
    });
  });
  // Only whitespace may follow the object, so a closing line feed is accepted and a second value
  // is not. A refusal with just "ok", "error" and "code" decodes as well, leaving Status absent,
  // so callers have to test it before use.
  if (!ok || !r.AtEnd()) return std::nullopt;
  return resp;
}

}  // namespace truvel::daemonclient
