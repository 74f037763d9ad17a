// The interface's self-update glue: the check, the notice on home, the install with its
// progress lines and the roll back, over the update service.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "lib/timefmt.h"
#include "tui/deps.h"
#include "update/apply.h"
#include "update/install_method.h"
#include "update/manifest.h"

namespace uicmd {

// What the glue reaches outside through: the real services by default, replaced by
// tests. The environment is config's lookup (config::ScopedEnv in tests).
struct UpdateGlueSeams {
  std::function<std::string()> version;
  std::function<std::string()> manifest_url;
  std::function<lib::Result<update::Manifest>(std::stop_token, const std::string& url)> fetch;
  std::function<std::string()> cache_path;
  std::function<lib::Result<std::string>()> exec_path;
  std::function<update::InstallMethod(const std::string& exec_path)> install_method;
  std::function<lib::Result<update::ApplyResult>(std::stop_token, const update::Manifest&, const std::string& exec)>
      apply;
  std::function<lib::Result<update::RollbackResult>(const std::string& exec, const std::string& current)> rollback;
  std::function<lib::Time()> now;
  // Starts a task that nobody waits for (the notice's refresh of a stale cache).
  std::function<void(std::function<void()>)> detach;
};
UpdateGlueSeams& UpdateSeams();

// The manifest against this build, within 8 seconds; a failed fetch clears the cache.
tui::UpdateInfo tuiUpdateCheck(tui::Ctx ctx);
// The notice for home: from the cache at once (a day-old cache is refreshed on a task of
// its own), else fetched within 4 seconds; nothing with TESSARIN_NO_UPDATE_CHECK=1 or CI.
tui::UpdateNotice tuiCheckUpdateNotice();
// The install `tessarin update` does, with progress lines for the screen; within 90
// seconds.
tui::ActionResult tuiUpdateApply(tui::Ctx ctx, const tui::UpdateOpts& opts, const tui::LineFn& line);
tui::ActionResult tuiUpdateRollback(tui::Ctx ctx);

}  // namespace uicmd
