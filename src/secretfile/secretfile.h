// Owner-only secret files: files that only the user who runs the program may read or
// write, and the directories that hold them.
//
// On this system "owner-only" means permission bits 0600 for files and 0700 for
// directories, set on the open file, and a file owned by the effective user: a file that
// someone else owns cannot be made private by us, so that is a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace secretfile {

// Makes the file at path readable and writable by its owner alone. An empty path does
// nothing and succeeds. Symbolic links are not followed: a link in place of the file is
// a failure. Failures read "set acl on <path>: <reason>".
lib::Error Restrict(const std::string& path);

// Restrict for a file already open as fd (path only names it in the failure).
lib::Error RestrictOpenFile(int fd, std::string_view path);

// Makes the directory at dir owner-only (0700) when group or others may use it, with
// a warning naming it and its old mode, as ReadPrivate does for a file: the names and
// files inside (tokens, seeds, locks) are the user's alone. A missing path, a link, or
// a directory owned by someone else is left as it is; only a failed chmod is an error.
lib::Error TightenDir(const std::string& dir);

// Creates dir and its missing parents, each new one with mode 0700; directories that
// already exist keep their modes. Returns the directories it created, outermost first,
// so that a caller may hand them to another owner. Failures carry the path and the
// system's reason ("mkdir <path>: Permission denied").
lib::Result<std::vector<std::string>> MkdirAllPrivate(const std::string& dir);

// Writes data to path as a new owner-only file (mode 0600), atomically (see
// lib::WriteFileAtomic): a file or link already at path is replaced, so the data never
// goes through a link or into a file that someone else holds open, and a failed write
// leaves the earlier file as it was. Failures: "write <path>: <reason>".
lib::Error WritePrivate(const std::string& path, std::string_view data);

// Replaces path whole with data as an owner-only file (mode 0600), crash-safe: the data
// goes to a new temporary file in the same directory, is synced, and is renamed over
// path (a link at path is replaced, never followed); the directory is synced after.
// A reader sees the old file or the new one, never a part. Failures: "write <path>:
// <reason>"; the temporary file is removed on failure.
lib::Error WriteAtomicPrivate(const std::string& path, std::string_view data);

// Creates path with data only when nothing is there yet, in one step: the data is
// written to a temporary file that is then linked to path, so that a concurrent reader
// never sees a partial file and of two racing creators exactly one wins. Returns false
// (and no error) when path already existed.
lib::Result<bool> CreateExclusivePrivate(const std::string& path, std::string_view data);

// Reads the owner-only file at path whole: opened without following a link and without
// blocking (a FIFO or a device in its place fails at once, "not a regular file"), read
// only when it is a regular file of at most max_bytes. A file that group or others may
// read or write is tightened to 0600 first, with a warning naming it; one owned by
// another user is refused ("owned by uid N, not by the current user (uid M)"), since we
// cannot make it private. A failed open keeps its errno as a SysError (ENOENT: nothing
// there).
lib::Result<std::string> ReadPrivate(const std::string& path, std::size_t max_bytes);

// A failed system call: the system's text for errno in lower case ("permission
// denied"), with the errno value kept for callers that must tell causes apart.
class SysError final : public lib::ErrorImpl {
 public:
  explicit SysError(int code) : code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// SysError of err as a lib::Error.
lib::Error Errno(int err);

}  // namespace secretfile
