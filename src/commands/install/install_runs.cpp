// The install road's runs for the full-screen interface. Install and sync run over an
// options record of their own, so the commands' option values are never touched. The
// runtime commands still read theirs: those runs put the record's values in place for
// the run alone and the earlier ones back on every way out, a throw included, inside
// the interface's runner lock, so no other run sees them.
#include "registry/install_runs.h"

#include <utility>

#include "commands/install/install.h"
#include "commands/install/sync.h"

namespace installcmd {

namespace {

template <class T>
class scopedValue {
 public:
  scopedValue(T& slot, T value) : slot_(slot), saved_(std::exchange(slot, std::move(value))) {}
  ~scopedValue() { slot_ = std::move(saved_); }
  scopedValue(const scopedValue&) = delete;
  scopedValue& operator=(const scopedValue&) = delete;

 private:
  T& slot_;
  T saved_;
};

std::string orDot(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

lib::Error installFor(const registry::InstallRun& r) {
  InstallOptions o;
  o.version = r.version;
  o.channel = r.channel.empty() ? std::string("latest") : r.channel;
  o.platform = r.platform;
  o.variant = r.variant;
  o.project_dir = orDot(r.project_dir);
  o.cache_dir = r.cache_dir;
  o.transfer = r.on_transfer;
  return runInstallWith(o, r.targets, r.stop);
}

lib::Error syncFor(const registry::SyncRun& r) {
  SyncOptions o;
  o.project_dir = orDot(r.project_dir);
  o.transfer = r.on_transfer;
  return runSyncWith(o, r.stop);
}

lib::Error runtimeInstallFor(const registry::RuntimeInstallRun& r) {
  RuntimeOptions o = runtimeOpts();
  o.install_from = r.from;
  o.install_project = orDot(r.project);
  scopedValue opts(runtimeOpts(), std::move(o));
  return runRuntimeInstall();
}

lib::Error runtimeUpgradeFor(const registry::RuntimeUpgradeRun& r) {
  RuntimeOptions o = runtimeOpts();
  o.upgrade_project = orDot(r.project);
  o.upgrade_platform = r.platform;
  scopedValue opts(runtimeOpts(), std::move(o));
  // The upgrade installs over a copy of the install values; the hook rides along.
  InstallOptions with_hook = installOpts();
  with_hook.transfer = r.on_transfer;
  scopedValue install(installOpts(), std::move(with_hook));
  return runRuntimeUpgrade();
}

}  // namespace

void fillInstallRuns() {
  registry::InstallRuns& runs = registry::installRuns();
  runs.install = installFor;
  runs.sync = syncFor;
  runs.runtime_install = runtimeInstallFor;
  runs.runtime_upgrade = runtimeUpgradeFor;
}

}  // namespace installcmd
