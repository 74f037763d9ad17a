// The passive update notice after every command.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/timefmt.h"

namespace update {

// Called by the frame after every command with the command's own name (the last word
// of its path). Reads only local files: prints the one-time notice of a finished
// automatic update, the organisation-minimum notice, or "↑ <v> available" when the
// update-check cache names a newer release; starts the automatic updater when a check
// is due, and refreshes a missing or day-old cache in a detached child so that the
// ending process never waits for, or tears down under, a transfer.
void MaybeNotifyUpdate(const std::string& command_name);

// What MaybeNotifyUpdate decided, apart from printing: the line to print (empty for
// none) and whether the cache needs a refresh.
struct NoticeDecision {
  std::string line;
  bool refresh = false;
};
// current: the running version; advice: the command shown ("tessarin update", or the
// package manager's). Silent with TESSARIN_NO_UPDATE_CHECK=1, CI, agent mode, and
// after the commands that handle updates, print machine text themselves or answer an
// agent's hook. A refresh is asked for at most once an hour, whether the last one
// worked or not.
NoticeDecision DecideNotice(const std::string& command_name, const std::string& current, const std::string& advice,
                            lib::Time now, bool json_output);

// The record of the last background refresh started ("update-check.attempt" beside the
// cache), written before the child starts; empty without a cache directory.
std::string RefreshAttemptPath();
// Whether a refresh may start now: none was started within the last hour.
bool RefreshAllowed(lib::Time now);

// Starts the background refresh; tests replace it. It does nothing, and neither does
// the automatic updater's start, until EnableBackgroundRefresh, which only the
// program's entry (src/main.cpp) calls.
using RefreshStarter = std::function<void()>;
RefreshStarter& RefreshStart();
void EnableBackgroundRefresh();

}  // namespace update
