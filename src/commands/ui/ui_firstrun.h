// Home's project overview (from the doctor's local checks), its suggested next step,
// and the first-run milestones kept in ~/.tessarin/firstrun.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "doctor/doctor.h"
#include "tui/deps.h"

namespace uicmd {

// "firstrun.json" beside the user settings file; empty when no settings path is known.
std::string milestonesPath();
// The milestones file as read: every entry, a value that is not a boolean as false.
// Empty on any failure (no file, not JSON, not an object, too large).
std::map<std::string, bool> loadMilestones();
// Marks `name` reached: the whole file written again (two-space indent, sorted keys,
// final line feed; mode 0600 in a 0700 folder, atomically, never through a link).
// Nothing is written when it is reached already; failures are dropped.
void saveMilestone(const std::string& name);

tui::Overview overviewFromState(const doctor::doctorState& s);
// The one step home suggests, from the doctor's summary fix and the overview so far.
tui::NextStep nextStep(const doctor::doctorState& s, const tui::Overview& o);
// The mock address the overview checks: the project settings' mock host and port where
// set (not blank, not 0), else 127.0.0.1 and 8787.
std::pair<std::string, int> overviewMockAddress(const std::optional<config::ProjectConfig>& project);
// The overview for the project of the working folder: the mock address from the
// project settings (else 127.0.0.1:8787), the registry never asked.
tui::Overview tuiOverview();

// While one lives, the interface's own mock stream runs or starts on ports port..port+2,
// and the overview reports a probe of any of them as taken without binding it (a probe
// could take the port from the stream that is opening it).
class ownStreamClaim {
 public:
  explicit ownStreamClaim(int port);
  ~ownStreamClaim();
  ownStreamClaim(const ownStreamClaim&) = delete;
  ownStreamClaim& operator=(const ownStreamClaim&) = delete;

 private:
  int port_;
};
bool ownStreamOn(int port);

}  // namespace uicmd
