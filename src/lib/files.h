// Files the program reads on its own (settings, scenarios, profiles, certificates) and
// the files it stores (exports, payloads, settings, keys). Whatever stands at such a
// path, a read neither hangs nor reads without bound; a stored file is whole or absent,
// never a part, whatever happens while it is written.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib {

struct FileText {
  std::string text;
  // Empty on success; otherwise the reason without the path: the system's text in lower
  // case ("permission denied", "is a directory"), "not a regular file", or "file is
  // larger than N bytes".
  lib::Error error;
  // The errno behind error (EISDIR for a directory), 0 when there is none.
  int code = 0;
  // The file was opened: the failure came from reading it, its kind or its size.
  bool opened = false;

  // Nothing exists at the path.
  bool missing() const { return code == ENOENT && !opened; }
};

// Reads the whole file at path. It is opened without blocking and read only when the
// open file is a regular one, so that a FIFO, a device or a socket put in its place is a
// file that cannot be read rather than a program that waits for ever; files longer than
// max_bytes are refused.
// With no_links, a symbolic link at the path is not followed: it is a file that cannot
// be read ("a symbolic link"), for the stores a program keeps for itself.
FileText ReadRegularFile(const std::string& path, std::size_t max_bytes, bool no_links = false);

// The system's text for an errno value, first letter in lower case unless the text
// starts with an abbreviation ("permission denied", "I/O error").
std::string ErrnoText(int code);

struct AtomicWriteOptions {
  // Permission bits of the new file, less the process's file-creation mask.
  mode_t mode = 0600;
  // Set exactly `mode`, whatever the mask (owner-only files).
  bool exact_mode = false;
  // Put the file in place only when nothing has that name yet; otherwise the write
  // fails with ErrFileExists() and nothing changes.
  bool replace = true;
  // Fail ("open <path>: too many levels of symbolic links") when path is a symbolic
  // link, instead of replacing the link by the file. A link is never written through.
  bool refuse_link = false;
  // When path is a symbolic link (a settings file kept in a dotfiles folder), store
  // the data in the file it leads to, atomically there (the temporary file in that
  // file's own directory), and leave the link as it is. A link to nothing, or to
  // something other than a regular file, is refused: "<path> is a symbolic link to
  // <target>, which does not exist" (or "which is not a regular file"). refuse_link wins.
  bool through_link = false;
  // When set, held only while the name is checked and the file put in place, not while
  // the data is written and synced: writers that share it may write their files at the
  // same time, and writes of one name still land one after the other.
  std::mutex* commit_lock = nullptr;
};

// Stores data as the whole content of the file at path. The data goes to a new
// temporary file in the same directory, is synced to disk and renamed to path, and the
// directory is synced so that the new name lasts: a crash, a full disk or a failed
// write leaves either the earlier file or the new one, never a part of either. On
// failure the temporary file is removed. The directory must exist. Failures name the
// step and the file ("write <dir>/<name>.tmp-1a2b3c: no space left on device").
lib::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// The sentinel of a write with `replace` off whose name was taken.
const lib::Error& ErrFileExists();

// The write(2) that WriteFileAtomic calls, replaceable so that tests can make a write
// fail part way through a file.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
WriteCall& FileWriteCall();

// Writes the whole of data to fd through FileWriteCall, again after EINTR; the error
// is the errno text (EIO for a write that took nothing).
lib::Error WriteAll(int fd, std::string_view data);

class ScopedFileWriteCall {
 public:
  explicit ScopedFileWriteCall(WriteCall call);
  ~ScopedFileWriteCall();
  ScopedFileWriteCall(const ScopedFileWriteCall&) = delete;
  ScopedFileWriteCall& operator=(const ScopedFileWriteCall&) = delete;

 private:
  WriteCall saved_;
};

// The exclusive flock on the file at path (made 0644 when missing; a link or anything but
// a regular file is refused), retried every 50 ms until it is free or stop is asked;
// on_wait runs once when it is held by another process. The result releases it.
Result<std::function<void()>> LockExclusive(std::stop_token stop, const std::string& path,
                                            const std::function<void()>& on_wait = {});

// What fd gives until its end, but never more than limit + 1 bytes: a longer input is
// seen as one and refused by the caller rather than read without bound.
std::string ReadBounded(int fd, std::size_t limit);

}  // namespace lib
