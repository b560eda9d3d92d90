// Files and paths: status with and without following links, whole-file reads
// and atomic replacement, folders, and lexical path handling as a Go program
// does it. System-call failures come back as errors whose text has Go's
// shape ("open /x: no such file or directory") and whose errno stays
// reachable (ErrnoOf, IsNotExist).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace truvel {

// ---- errno errors ----

// The wording a Go program prints for an errno: glibc's text with its first
// letter lowered ("no such file or directory", "permission denied",
// "connection refused"); "errno N" for a number the C library does not know.
std::string ErrnoText(int code);

// Payload of every system-call error; find it with As<Errno>(err) or ErrnoOf.
struct Errno {
  int code;
};

// An error with text ErrnoText(code) carrying Errno{code}.
Error ErrnoError(int code);
// "<op>: <errno text>", wrapping ErrnoError(code) (Go's os.SyscallError).
Error SyscallError(std::string_view op, int code);
// "<op> <path>: <errno text>", wrapping ErrnoError(code) (Go's PathError),
// e.g. PathError("open", "/x", ENOENT).
Error PathError(std::string_view op, std::string_view path, int code);

// The first errno in the chain of `err`, or 0.
int ErrnoOf(const Error& err);
// ENOENT anywhere in the chain.
bool IsNotExist(const Error& err);
// EEXIST or ENOTEMPTY in the chain.
bool IsExist(const Error& err);
// EACCES or EPERM in the chain.
bool IsPermission(const Error& err);

// ---- file status ----

enum class FileType {
  kRegular,
  kDir,
  kSymlink,
  kSocket,
  kFifo,
  kCharDevice,
  kBlockDevice,
  kOther
};

struct FileInfo {
  FileType type = FileType::kOther;
  uint32_t perm = 0;  // permission bits with setuid/setgid/sticky (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  Time mtime;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const { return type == FileType::kDir; }
  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsSymlink() const { return type == FileType::kSymlink; }
};

// stat(2): follows links. Errors read "stat <path>: ...".
Result<FileInfo> Stat(std::string_view path);
// lstat(2): a link is reported as itself. Errors read "lstat <path>: ...".
Result<FileInfo> Lstat(std::string_view path);
// fstat(2) of an open descriptor. Errors read "fstat: ...".
Result<FileInfo> Fstat(int fd);

// ---- whole files ----

// Reads the whole file. With limit >= 0, a file longer than `limit` bytes is
// an error wrapping ErrTooLarge ("read <path>: larger than <limit> bytes:
// file too large")
// and nothing is returned. Open errors read "open <path>: ...".
Result<std::string> ReadFile(std::string_view path, int64_t limit = -1);
extern const Error ErrTooLarge;

// Replaces `path` so that a reader sees either the old or the new content,
// never part of it: writes a temporary file in the same folder, sets `mode`
// exactly (umask does not apply), fsyncs it, renames it over `path` and
// fsyncs the folder. The temporary file is removed on failure.
Error WriteFileAtomic(std::string_view path, std::string_view data,
                      mode_t mode);

// ---- folders and names ----

// Creates `path` and any missing parents with `mode` (less the umask).
// Existing folders are fine; an existing non-folder is "mkdir <path>: not a
// directory".
Error MkdirAll(std::string_view path, mode_t mode);
// chmod(2). Errors read "chmod <path>: ...".
Error Chmod(std::string_view path, mode_t mode);
// unlink(2), or rmdir(2) for an empty folder. Errors read "remove <path>: ...".
Error Remove(std::string_view path);
// rename(2). Errors read "rename <from> <to>: ...".
Error Rename(std::string_view from, std::string_view to);
// The names in a folder, sorted bytewise, without "." and "..". Errors read
// "open <path>: ...".
Result<std::vector<std::string>> ListDir(std::string_view path);

// ---- lexical paths (Go's path/filepath on Unix) ----

// The shortest equivalent path by lexical processing: repeated slashes
// collapsed, "." elements removed, "x/.." pairs removed, ".." at the root
// removed; "" becomes ".". No trailing slash except for "/".
std::string Clean(std::string_view path);
// `path` made absolute against the current working directory, then cleaned.
// The working directory is $PWD when that is absolute and names the same
// folder as ".", else getcwd's (Go's os.Getwd). Errors read "getwd: ...".
Result<std::string> Abs(std::string_view path);
bool IsAbs(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// The last element, trailing slashes removed; "" gives ".", all slashes "/".
std::string Base(std::string_view path);
// All but the last element, cleaned; "" gives ".".
std::string Dir(std::string_view path);

// ---- environment ----

// The variable's value, or "" when unset.
std::string Getenv(const char* name);
// The variable's value, or nullopt when unset (set and empty is "").
std::optional<std::string> LookupEnv(const char* name);
// $HOME; an error "$HOME is not defined" when unset or empty.
Result<std::string> HomeDir();

}  // namespace truvel
