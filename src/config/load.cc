// Reading manifests from files and folders. A manifest names a command the
// runtime will execute as this user, so a file that someone else could have
// written is refused before it is even read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "config/decode.h"
#include "config/internal.h"
#include "config/manifest.h"
#include "config/yaml.h"

namespace truvel::config {

namespace {

constexpr int64_t kMaxManifestBytes = 65536;

// Reads at most one byte more than the limit, so that a file that grew
// after its status was read is still refused rather than read whole. The
// file opened must be the one `checked` describes: a file swapped in after
// its mode and owner were checked would otherwise be read unchecked.
Result<std::string> readBounded(const std::string& path,
                                const FileInfo& checked) {
  // O_NONBLOCK: a FIFO swapped in after the status check must not hang us.
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string data;
  auto st = Fstat(fd.get());
  if (!st || !st->IsRegular()) return Fail(Error::New("not a regular file"));
  if (st->dev != checked.dev || st->ino != checked.ino) {
    return Fail(Error::New("replaced while it was being read; try again"));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (int64_t(data.size()) > kMaxManifestBytes) {
      return Fail(Errorf("larger than %d bytes", kMaxManifestBytes));
    }
  }
  return data;
}

std::string stem(std::string_view name) {
  if (name.ends_with(".yaml")) name.remove_suffix(5);
  if (name.ends_with(".yml")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace

std::string FileError::message() const { return File + ": " + Err.message(); }

Error FileError::error() const { return Error::Typed(*this, message(), Err); }

Result<Manifest> Parse(std::string_view data) {
  yaml::Stream stream(data);
  auto doc = stream.Next();
  if (!doc) return Fail(doc.error());
  if (!*doc) return Fail(Error::New("empty manifest"));
  Manifest m;
  if (Error e = decodeManifest(**doc, &m)) return Fail(e);
  auto second = stream.Next();
  if (!second || *second) {
    return Fail(Error::New("one yaml document per manifest"));
  }
  if (Error e = validate(m)) return Fail(e);
  return m;
}

Result<Manifest> load(const std::string& given) {
  std::string path = given;
  if (!path.starts_with("/")) {
    auto abs = Abs(given);
    if (!abs) return Fail(abs.error());
    path = *abs;
  }
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  if (!st->IsRegular()) return Fail(Error::New("not a regular file"));
  if (st->size > kMaxManifestBytes) {
    return Fail(Errorf("larger than %d bytes", kMaxManifestBytes));
  }
  if (st->perm & 022) {
    return Fail(Errorf(
        "mode %04o: a manifest others can write could run their command; "
        "chmod go-w",
        st->perm & 0777));
  }
  // checkOwner: a file of someone else's could name any command.
  uid_t me = ::getuid();
  if (st->uid != me) {
    return Fail(Errorf("owned by uid %d, not by you (uid %d)", st->uid, me));
  }
  auto data = readBounded(path, *st);
  if (!data) return Fail(data.error());
  auto m = Parse(*data);
  if (!m) return Fail(m.error());
  m->File = path;
  std::string name = stem(Base(path));
  if (name != m->Seat) {
    return Fail(
        Errorf("seat %q must be the file's name (%s.yaml)", m->Seat, m->Seat));
  }
  return m;
}

Result<Manifest> Load(const std::string& path) {
  auto m = load(path);
  if (!m) return Fail(FileError{path, m.error()}.error());
  return m;
}

Result<Loaded> LoadDir(const std::string& dir) {
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  Loaded out;
  std::map<std::string, std::vector<std::string>> paths;
  for (const std::string& name : *names) {
    if (name.starts_with(".")) continue;
    size_t dot = name.rfind('.');
    std::string_view ext =
        dot == std::string::npos ? "" : std::string_view(name).substr(dot);
    if (ext != ".yaml" && ext != ".yml") continue;
    std::string path = Join({dir, name});
    // Noted under the seat the file may declare: x.yml.yaml can hold seat x
    // as well as x.yaml can, and one seat must never load from two files.
    paths[stem(name)].push_back(path);
    auto m = load(path);
    if (!m) {
      out.Errors.push_back(FileError{path, m.error()});
    } else {
      out.Manifests.push_back(std::move(*m));
    }
  }
  std::vector<Manifest> kept;
  for (auto& m : out.Manifests) {
    auto it = paths.find(m.Seat);
    if (it != paths.end() && it->second.size() >= 2) {
      std::string joined;
      for (const auto& p : it->second) {
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      out.Errors.push_back(FileError{
          m.File, Errorf("seat %q is declared twice (%s)", m.Seat, joined)});
    } else {
      kept.push_back(std::move(m));
    }
  }
  out.Manifests = std::move(kept);
  std::stable_sort(
      out.Manifests.begin(), out.Manifests.end(),
      [](const Manifest& a, const Manifest& b) { return a.Seat < b.Seat; });
  std::stable_sort(
      out.Errors.begin(), out.Errors.end(),
      [](const FileError& a, const FileError& b) { return a.File < b.File; });
  return out;
}

}  // namespace truvel::config
