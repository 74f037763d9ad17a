// Opening the dashboard in the user's browser.
#include <string_view>

#include "proc/browser.h"
#include "lib/queue.h"
#include "proc/proc.h"
#include "ui/global.h"

namespace proc {

namespace {

void warnBrowser(const std::string& reason, const std::string& url) {
  if (ui::UI* u = ui::Current()) u->Warnf("could not open browser: {} (open {} manually)", reason, url);
}

}  // namespace

bool desktopSideEffectsOff() { return std::string_view(TESSARIN_DESKTOP_OFF) == "1"; }

void openBrowser(const std::string& url, std::stop_token stop) {
  if (desktopSideEffectsOff()) return;
  // The address is reported first; the browser follows a moment later.
  if (!lib::SleepFor(std::chrono::milliseconds(500), stop)) return;
  std::optional<std::string> opener = proc::PathLookup()("xdg-open");
  if (!opener) {
    warnBrowser("exec: \"xdg-open\": executable file not found in $PATH", url);
    return;
  }
  proc::Child child;
  child.path = *opener;
  child.args = {"xdg-open", url};
  proc::Detached started = proc::StartDetached(child);
  if (started.error) warnBrowser(started.error.Message(), url);
}

}  // namespace proc
