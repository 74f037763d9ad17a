// The system clipboard and the system's handler for addresses, and the terminal's own
// clipboard sequence (OSC 52) for when there is no system clipboard.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace termui {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Puts text on the system clipboard: with WAYLAND_DISPLAY set, through wl-copy; with
// DISPLAY set, through xclip, else xsel. The helper is found on PATH, gets the text on
// its standard input and /dev/null for its output, and must finish within `timeout`.
// Fails when no display is set, no helper is installed or every helper failed. An empty
// lookup reads the process environment.
lib::Error CopyToSystemClipboard(std::string_view text, const EnvLookup& getenv = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The OSC 52 sequence that asks the terminal to put text on its clipboard:
// ESC "]52;c;" base64 BEL, wrapped as ESC "Ptmux;" ESC ... ESC "\" for tmux's
// pass-through when `tmux`. Write it with Program::WriteRaw while a program runs.
std::string Osc52(std::string_view text, bool tmux);

// Opens an address with the system's handler (xdg-open, found on PATH), detached, its
// standard streams on /dev/null; returns once it started. Fails only when it could
// not start.
lib::Error OpenURL(std::string_view url, const EnvLookup& getenv = nullptr);

}  // namespace termui
