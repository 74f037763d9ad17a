// The credential as the proxy needs it for every export, read again only when its file
// changed. Reading and parsing the file on each export cost more than forwarding a
// small one; a stat of the path tells whether anything could have changed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "lib/error.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

class CredentialCache {
 public:
  struct Entry {
    Credential credential;
    // CheckBase of its api_base: the base URL, or why exports cannot go there.
    lib::Result<std::string> base;
  };

  // A file changed within `racy` before it was read may change again within the same
  // tick of the file system's clock, leaving its times and size as they were (a rewrite
  // in place of the same length): such a read is not kept, and the file is read again
  // until its last change is older than that.
  explicit CredentialCache(std::string path, std::chrono::nanoseconds racy = std::chrono::seconds(1))
      : path_(std::move(path)), racy_(racy) {}
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // The credential the file holds now, as LoadCredential reads it. A file that is gone,
  // replaced, rewritten, or whose owner or mode changed is read again at once; a read
  // that fails is not kept, so the next call reads again too.
  lib::Result<std::shared_ptr<const Entry>> Load();
  const std::string& Path() const { return path_; }
  // How many times the file was read whole (for tests).
  int Reads() const;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp&) const;
  };

  const std::string path_;
  const std::chrono::nanoseconds racy_;
  mutable std::mutex mu_;
  std::shared_ptr<const Entry> entry_;
  Stamp stamp_;
  int reads_ = 0;
};

}  // namespace velmoratelemetry
