// The doctor's checks: the setup checks, the runtime and SDK sections, the native-library
// symbol check and the grouped report. The doctor command prints them; the MCP doctor
// and connection tools and the full-screen interface reach them through
// collectDoctorStateFor, diagnose, doctorDoc and connectionExamples.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"

namespace doctor {

// ---- Records ----

struct doctorFix {
  std::string command{};
  bool safe_to_run = false;
  bool needs_human = false;
  std::vector<std::string> requires_{};
};

struct doctorCheck {
  std::string id{};
  std::string status{};  // "ok", "warn" or "error"
  std::string subject{};
  std::string message{};
  std::string error_code{};
  std::optional<doctorFix> fix{};
  std::vector<std::string> missing_files{};
  std::vector<std::string> modified_files{};
  // Never serialised: render "subject: message", and the name in the problem list.
  bool show_subject = false;
  std::string short_name{};
};

struct doctorSummary {
  int passed = 0;
  int warnings = 0;
  int errors = 0;
};

struct doctorFileCheck {
  int checked = 0;
  std::vector<std::string> missing{};
  std::vector<std::string> modified{};
};

struct doctorSymbolCheck {
  std::string path{};
  std::string status{};  // ok, missing_groups, unexpected_groups, unreadable, not_inspected
  std::vector<std::string> missing_groups{};
  std::vector<std::string> unexpected_groups{};
};

struct doctorLatest {
  std::string version{};
  std::string abi_version{};
  bool update_available = false;
  bool abi_breaking = false;
  std::string error{};
};

struct doctorRuntimePackage {
  std::string name{};
  std::string variant{};  // core runtime packages only; "legacy" for the unsuffixed one
  std::string version{};
  std::string channel{};
  std::string abi_version{};
  doctorFileCheck files;
  std::vector<doctorSymbolCheck> symbols{};
  std::optional<doctorLatest> latest{};
};

struct doctorRuntime {
  std::string project{};
  std::string lockfile{};
  bool lockfile_found = false;
  std::string error{};
  bool online = false;
  std::vector<doctorRuntimePackage> packages{};
  std::optional<doctorFileCheck> local_build{};
  std::string project_type{};
  bool outside_project = false;  // never serialised
};

struct doctorSDK {
  std::string status{};
  bool blocking = false;
  std::string package{};
  std::string version{};
  std::string needs_abi{};
  std::string minimum_runtime{};
  std::string recommended_runtime{};
  std::string runtime_version{};
  std::string runtime_abi{};
  std::string message{};
  std::string hint{};
};

struct doctorState {
  std::string toolchain_key{};
  std::string toolchain_version{};
  std::string os{};
  std::string arch{};
  std::string scenarios_dir{};
  bool scenarios_found = true;
  std::vector<std::string> scenarios{};
  bool logged_in = false;
  std::string host{};
  int port = 0;
  bool port_free = false;
  std::string websocket_url{};
  std::string project_config{};
  std::string error_code{};
  bool ok = true;
  doctorSummary summary;
  std::vector<doctorCheck> checks{};
  std::vector<std::string> notes{};
  std::optional<doctorRuntime> runtime{};
  std::optional<doctorSDK> sdk{};
  // Never serialised: the free port the port check's fix names (0: not looked for yet).
  int free_port = 0;
};

lib::json::Value doctorStateJSON(const doctorState& s);
lib::json::Value doctorRuntimeJSON(const doctorRuntime& r);
lib::json::Value doctorSDKJSON(const doctorSDK& s);
lib::json::Value doctorCheckJSON(const doctorCheck& c);

// ---- Outside effects (tests replace them) ----

struct LatestRelease {
  std::string version{};
  std::string abi_version{};
};
using LatestLookup =
    std::function<lib::Result<LatestRelease>(std::stop_token, const std::string& package, const std::string& channel)>;

struct DoctorSeams {
  // The stored session is valid or refreshable (no network).
  std::function<bool()> session;
  // The newer release the update-check cache knows of, without any network access.
  std::function<std::optional<std::string>()> cached_update;
  // The upgrade command to show beside it.
  std::function<std::string()> upgrade_advice;
  LatestLookup latest_lookup;
  // The bound on each registry lookup.
  std::chrono::milliseconds latest_limit{5000};
};
DoctorSeams& doctorSeams();
// Restores the seams on destruction.
struct ScopedDoctorSeams {
  DoctorSeams saved = doctorSeams();
  ~ScopedDoctorSeams() { doctorSeams() = saved; }
};

// ---- Command ----

// With `probe_port` off the mock port is not probed and counts as taken: the caller
// knows a stream of its own holds or is opening it, and a probe could win the bind.
// loaded_settings is the project settings file the run loaded (empty: none): the report
// names it, and without a project folder the project is the one it belongs to.
doctorState collectDoctorStateFor(const std::string& host, int port, const std::string& project, bool online,
                                  const std::string& loaded_settings, bool probe_port = true);
lib::Error diagnose(const doctorState& s);
std::pair<std::string, std::string> runtimeFileDrift(const doctorState& s);
std::pair<std::string, std::string> runtimeSymbolGap(const doctorState& s);
bool isPortAvailable(const std::string& host, int port);

struct connectionExample {
  std::string language{};
  std::string id{};
  std::string code{};
};
std::vector<connectionExample> connectionExamples(const std::string& url);
ui::Doc connectionExamplesDoc(const std::string& url);

// ---- Report ----

struct doctorMeta {
  std::string label{};
  std::string value{};
  bool path = false;
};

struct doctorGroup {
  std::string title{};
  std::vector<doctorMeta> meta{};
  std::vector<doctorCheck> checks{};
  std::vector<std::string> notes{};
};

struct doctorRuntimeLine {
  std::string level{};  // kv, info, ok, warn, error
  std::string label{};
  std::string text{};
  std::string id{};
  std::string subject{};
  std::string fix{};
  std::string error_code{};
  std::vector<std::string> missing{};
  std::vector<std::string> modified{};
};

std::vector<doctorGroup> groups(doctorState& s);
void addLines(doctorGroup& g, const std::vector<doctorRuntimeLine>& lines, const std::string& base, bool runtime_group);
std::optional<doctorFix> newFix(const std::string& command);
ui::Doc doctorDoc(doctorState& s, bool verbose);
std::vector<std::string> problemNames(const std::vector<doctorCheck>& checks);
std::vector<doctorCheck> orderedFixes(const std::vector<doctorCheck>& checks);
std::pair<std::string, bool> summaryFix(const std::vector<doctorCheck>& checks);
std::string doctorSummaryText(const doctorSummary& s);
int freePortNear(const std::string& host, int port);

// ---- Runtime section ----

bool isCoreRuntimePackage(const std::string& name);
// The variant of a core runtime package ("" for the unsuffixed one, and for others).
std::string coreRuntimeVariant(const std::string& name);
std::string resolveDoctorProjectFrom(const std::string& project, const std::string& loaded_settings);
doctorRuntime collectDoctorRuntime(const std::string& dir, bool online);
doctorLatest lookupLatest(bool signed_in, const doctorRuntimePackage& p);
doctorLatest decideLatest(const std::string& current, const std::string& current_abi, const std::string& latest,
                          const std::string& latest_abi);
std::string variantInstallCommand(const std::string& variant);
struct sumsCheck {
  int checked = 0;
  std::vector<std::string> missing{};
  std::vector<std::string> modified{};
};
lib::Result<sumsCheck> checkSHA256SUMS(const std::string& sums_path, const std::string& dir);
std::vector<doctorRuntimeLine> fileCheckLines(const std::string& subject, const std::string& version,
                                              const std::string& reference, const std::string& fix, int count,
                                              const std::vector<std::string>& missing,
                                              const std::vector<std::string>& modified, const std::string& code);
std::vector<doctorRuntimeLine> runtimeLines(const doctorRuntime& r);

// A path from a lock file or sums file as it may be joined to a directory: "/"
// separated, cleaned, not empty, not absolute and not climbing out; "" otherwise.
std::string localArtifactPath(const std::string& path);
// The SHA-256 of the file at rel beneath dir, every component opened without following
// a link. A link on the way is a modified file, anything else that cannot be read a
// missing one.
struct hashOutcome {
  enum Kind { kOK, kMissing, kLink } kind = kMissing;
  std::string sha256;
};
hashOutcome hashBeneath(const std::string& dir, const std::string& rel);

// ---- SDK section ----

doctorSDK collectDoctorSDK(const std::string& project, const doctorRuntime& runtime);
std::optional<std::string> findDartPackageRoot(const std::string& project, const std::string& name);
std::optional<std::string> resolveDartRootURI(const std::string& dart_tool, const std::string& uri);
struct abiVersion {
  int major = 0;
  int minor = 0;
};
std::optional<abiVersion> parseABI(const std::string& text);
std::string abiRequirement(int major, int minor);
std::string displayVersion(const std::string& preferred, const std::string& fallback);
std::vector<doctorRuntimeLine> sdkLines(const doctorSDK* sdk);

// ---- Symbol check ----

enum class libraryKind { none, elf, macho, staticlib };
libraryKind symbolInspectKind(const std::string& rel);
lib::Result<std::set<std::string>> readExportedSymbols(const std::string& path, libraryKind kind);
struct symbolClassification {
  std::vector<std::string> missing{};
  std::vector<std::string> unexpected{};
};
symbolClassification classifyRuntimeSymbols(const std::string& variant, const std::string& platform,
                                            const std::set<std::string>& exported);
std::optional<doctorSymbolCheck> inspectRuntimeLibrary(const std::string& variant, const std::string& platform,
                                                       const std::string& rel, const std::string& path);

}  // namespace doctor
