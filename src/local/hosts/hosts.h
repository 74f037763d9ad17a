// Managed entries of the system hosts file: lines that point a local domain at the
// loopback address so that the local platform answers under a readable name.
//
// A managed line has exactly the form "127.0.0.1 <domain> # tessarin". Only lines of
// that exact form are ours: a line that merely mentions the marker in a comment of its
// own is the user's and is never touched. Edits keep every other line byte for byte
// (its own line ending included) and write new lines with LF.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace hosts {

inline constexpr std::string_view kMarker = "# tessarin";
inline constexpr std::string_view kSystemHostsPath = "/etc/hosts";
// A hosts line and its line end must fit in this many bytes.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// The outside world of this package; tests point it at a temporary file.
struct Platform {
  // The hosts file.
  std::function<std::string()> hosts_path;
  // Flushes the system's DNS cache after a change; its outcome is ignored.
  std::function<void()> flush_dns;
  // Whether path is a mount point of its own (a hosts file bind-mounted into a
  // container cannot be replaced by a rename, only rewritten in place).
  std::function<bool(const std::string& path)> is_mount_point;
};
Platform& CurrentPlatform();

class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

// The fixed failure of an edit refused for lack of permission.
inline constexpr std::string_view kInsufficientPrivileges = "insufficient privileges to modify the hosts file";

// "127.0.0.1 <domain> # tessarin" and LF.
std::string ManagedLine(std::string_view domain);

// Whether line (without its line end; a CR before the LF is ignored) is a managed line,
// and whether it is one for domain (compared exactly, letter case included).
bool IsManagedLine(std::string_view line);
bool ManagedLineHasDomain(std::string_view line, std::string_view domain);

// Adds the managed line for domain unless the file has it already (then nothing is
// written or flushed). A file that does not end in LF gets one first; a missing file is
// created. Failures: "add hosts entry: %w". The domain is not validated here: callers
// run ValidateDomainForCA first.
lib::Error AddEntry(std::string_view domain);

// Whether a managed line names domain; false when the file cannot be read, and for
// lines after one longer than kMaxLine.
bool HasEntry(std::string_view domain);
// Whether the file holds any managed line; false when it cannot be read.
bool HasAnyEntry();

// Removes the managed lines of domain / every managed line. Nothing is written (or
// flushed) when nothing matched. Failures: "read %s: %w", "scan %s: %w" (a line longer
// than kMaxLine; nothing is written), the privilege failure, "write %s: %w".
lib::Error RemoveEntry(std::string_view domain);
lib::Error RemoveAllEntries();
// The removal under any selection of lines (line without its line end).
lib::Error RemoveLines(const std::function<bool(std::string_view line)>& pick);

// Whether this process may change the hosts file now, without asking for privileges.
bool CanElevateWithoutPrompting();

// A host name of 1 to 253 bytes: labels of 1 to 63 letters, digits and hyphens that
// begin and end with a letter or digit, joined by single dots.
lib::Error ValidateDomain(std::string_view domain);
// ValidateDomain, and "localhost" or a name under the local CA's suffix.
lib::Error ValidateDomainForCA(std::string_view domain);

// The system's defaults behind Platform.
void SystemFlushDNS();
bool SystemIsMountPoint(const std::string& path);
// Whether /proc/self/mountinfo text lists path (already resolved) as a mount point.
bool MountInfoHas(std::string_view mountinfo, std::string_view path);

}  // namespace hosts
