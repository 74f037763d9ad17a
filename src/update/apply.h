// Replacing the running executable with a release, and putting the previous one back.
//
// The executable's path is never empty while we work: the old file is hard-linked to a
// side copy and the new one renamed over the path in one step, so a crash at any point
// leaves a runnable program there. Downloaded bytes are run only after their SHA-256
// matched the manifest's.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "update/manifest.h"

namespace update {

// The executable's name inside release archives.
inline constexpr std::string_view kArchiveBinaryName = "tessarin";
inline constexpr std::uint64_t kMaxBinaryBytes = 256ull << 20;

struct ApplyResult {
  std::string Version;
  std::string PrevPath;  // where the replaced executable went; empty when that failed
};

struct RollbackResult {
  std::string RestoredFromPath;
};

// The caller's test of the staged executable failed; nothing was swapped.
class StagedCheckError final : public lib::ErrorImpl {
 public:
  explicit StagedCheckError(lib::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "apply: the new binary failed its check: " + err_.Message(); }
  lib::Error Cause() const override { return err_; }

 private:
  lib::Error err_;
};

// "no previous binary archived; nothing to roll back to".
const lib::Error& ErrNoPrevBinary();

using StagedCheck = std::function<lib::Error(const std::string& staged_path)>;

// ~/.tessarin/bin/tessarin.prev, or empty without a home directory.
std::string PrevBinaryPath();

// Installs the release manifest announces. In a build that pins a release key, a
// manifest that did not come from the signed fetch is first checked against the signed
// manifest of the "latest" channel: a release it does not announce with the same
// version and SHA-256 is refused ("could not verify the release manifest: ...") before
// anything is downloaded, and the download is the signed manifest's artifact.
lib::Result<ApplyResult> Apply(std::stop_token stop, const Manifest& manifest, const std::string& exec_path,
                               const StagedCheck& check = {});

// The outside facts Apply consults, replaceable by tests.
struct ApplyEffects {
  std::function<bool()> has_pinned_key;
  std::function<lib::Result<Manifest>(std::stop_token, const std::string& manifest_url, const std::string& channel)>
      fetch_verified;
};
ApplyEffects& ApplySeams();
// Puts the previous binary back: ~/.tessarin/bin/tessarin.prev, or, when there is none,
// a side copy that a run killed between its swap and its archiving left beside the
// executable. It is opened without following a link or blocking, must be a regular
// file, and its copy must pass check before the swap; the one-
// argument form checks with the automatic updater's self-check (any version).
lib::Result<RollbackResult> Rollback(const std::string& exec_path);
lib::Result<RollbackResult> Rollback(const std::string& exec_path, const StagedCheck& check);
// Rollback as a person asks for it (`update --rollback`, the interface's roll back):
// under the updater's lock, so that no automatic update swaps the file meanwhile
// (ErrUpdateRunning while one holds it), and afterwards automatic updates skip
// `current`, the version rolled away from, instead of putting it straight back. An
// empty check is Rollback's own.
lib::Result<RollbackResult> RollbackAndSkip(const std::string& exec_path, const std::string& current,
                                            const StagedCheck& check = {});

// Pieces, exposed for their tests.
bool IsZipArtifact(std::string_view url);
// Streams the archive at url into fd while hashing it; a digest other than expected
// (compared without letter case or surrounding blanks) fails.
lib::Error DownloadAndVerify(std::stop_token stop, const std::string& url, const std::string& expected, int fd);
lib::Error ExtractBinary(const std::string& archive, const std::string& url, std::string_view wanted,
                         const std::string& dest);
lib::Error ExtractBinaryFromTarGz(const std::string& archive, std::string_view wanted, const std::string& dest);
lib::Error ExtractBinaryFromZip(const std::string& archive, std::string_view wanted, const std::string& dest);

// Pause between rename attempts; tests replace it.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;
SleepFunc& RenamePause();
// rename(2), replaceable so that tests can make it fail.
using RenameFunc = std::function<int(const char* from, const char* to)>;
RenameFunc& RenameCall();

}  // namespace update
