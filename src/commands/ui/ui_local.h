// The local platform and receiver glue of the full-screen interface: the two starters
// that run a service in the background until the interface stops it, the hosts-file
// rights check that HTTPS mode and the clean-up share, and the clean-up flow.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/cmd.h"
#include "lib/error.h"
#include "tui/deps.h"

namespace uicmd {

// How long a starter waits for its server to bind before it gives up.
inline constexpr std::chrono::seconds kBindLimit{10};

// Runs the local platform until `stop` ends it (a clean end: no error) or it fails.
// `ready` gets the addresses and the live handle once the API port is bound, so a taken
// port never reports the platform as listening. A hosts entry this run added is removed
// on every way out; the certificates stay.
lib::Error tuiStartLocal(tui::Ctx stop, const tui::LocalStartOpts& o,
                         const std::function<void(const tui::LocalInfo&)>& ready);
// Runs the ZXI receiver the same way; its writer is closed on every way out.
lib::Error tuiStartReceiver(tui::Ctx stop, const tui::ReceiverStartOpts& o,
                            const std::function<void(const tui::ReceiverInfo&)>& ready);

// Whether this process may change the hosts file now.
bool canWriteHostsFile();
// The command lines that do, with root, what the interface was refused: the hint of a
// rights error names the one for the step that was refused.
inline constexpr const char* kHTTPSCommand = "tessarin local --https";
inline constexpr const char* kCleanupCommand = "tessarin local cleanup";

// None when the hosts file can be changed, else the coded rights error "KQ-LOCAL-ADMIN"
// titled "<label> needs root privileges.", whose hint is to run `sudo <command>`.
lib::Error requireElevationForHosts(const std::string& label, const std::string& command);
// Runs step when the hosts file can be changed, else returns the rights error without
// running it. A running process cannot gain rights on this system, so `release` (the
// interface's terminal release) is accepted and not used: no prompt is shown.
lib::Error elevate(const std::string& label, const std::string& command, const tui::TerminalReleaseFn& release,
                   const std::function<lib::Error()>& step);
// Deletes the four local certificate files and says so on the command's error stream.
lib::Error removeLocalCertsOnly(lib::cmd::Command& c);

// The clean-up flow in the in-process runner: `local cleanup` when the hosts file can be
// changed; without rights only the certificate files, when asked for.
tui::ActionResult tuiLocalCleanup(tui::Ctx ctx, const tui::CleanupOpts& o, const tui::LineFn& on_line);

}  // namespace uicmd
