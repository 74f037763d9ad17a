// The install road's glue for the full-screen interface: install and sync through the
// in-process runner with their downloads reported to the running action, the runtime
// install, upgrade and pinned-runtime cards, and the summary of the project's lock file
// that a successful card gets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "registry/install_runs.h"
#include "tui/deps.h"

namespace uicmd {

tui::ActionResult tuiInstall(tui::Ctx ctx, const tui::InstallOpts& o, const tui::LineFn& on_line);
tui::ActionResult tuiSync(tui::Ctx ctx, const tui::SyncOpts& o, const tui::LineFn& on_line);
tui::ActionResult tuiRuntimeInstall(tui::Ctx ctx, const tui::RuntimeInstallOpts& o, const tui::LineFn& on_line);
tui::ActionResult tuiRuntimeUpgrade(tui::Ctx ctx, const tui::RuntimeUpgradeOpts& o, const tui::LineFn& on_line);
// What tessarin.lock in the working folder pins, or the KQ-RT-NOLOCK card without one.
tui::ActionResult tuiRuntimeCurrent(tui::Ctx ctx);

// The runs themselves: the card of the runner, with the run's own progress hook.
tui::ActionResult tuiInstallRun(tui::Ctx ctx, const tui::InstallOpts& o, const tui::LineFn& on_line,
                                const registry::TransferReport& on_transfer);
tui::ActionResult tuiSyncRun(tui::Ctx ctx, const tui::SyncOpts& o, const tui::LineFn& on_line,
                             const registry::TransferReport& on_transfer);

// Where a report of action seq goes (the interface's loop; tests replace it).
using TransferSink = std::function<void(std::uint64_t seq, const std::string& pkg, const std::string& artifact,
                                        std::int64_t done, std::int64_t total)>;
// Calls fn with a progress hook of its own, tied to the action seq: every report goes
// to sink with that number, and once fn has returned (or thrown) the hook is closed and
// a late report from a download still winding down is dropped. With seq 0 (no action)
// fn gets no hook.
tui::ActionResult withTransfers(std::uint64_t seq, const TransferSink& sink,
                                const std::function<tui::ActionResult(const registry::TransferReport&)>& fn);

// The card with the lock file's summary when it is OK and the lock file of folder lists
// packages: the counts, the packages and the lock file's path, replacing its document;
// its body becomes what "y" copies. Otherwise the card as it came.
tui::ActionResult lockSummary(const std::string& folder, const std::string& verb, tui::ActionResult card);
// The bytes of the regular files below folder, links never followed; unreadable
// entries are passed over and a missing folder is 0.
std::int64_t dirSize(const std::string& folder);

}  // namespace uicmd
