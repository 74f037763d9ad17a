// What the full-screen interface glue gives the command line: the root's run handler,
// the hand-off error file and the mock stream's URLs as its screens show them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/cmd.h"
#include "lib/error.h"

namespace cli {

// The root's handler: words are an unknown command. The bare program opens the
// full-screen interface when a person sits at a terminal (TUIOpener) and otherwise
// prints the root's help, or the command index with JSON output (also with --quiet,
// in agent mode, under CI, with TESSARIN_NO_TUI=1, TERM=dumb or no terminal).
lib::Error runRoot(lib::cmd::Command& root, const lib::cmd::Args& args);

// What opens the full-screen interface; set by the command that owns it when the tree
// is registered, empty before.
std::function<lib::Error()>& TUIOpener();

// Writes the error's JSON envelope (compact, mode 0600) into the file that
// TESSARIN_HANDOFF_ERROR names: only into a regular file of this user (made when
// missing), never through a link; failures are ignored.
void recordHandoffError(const lib::Error& err);
// Writes {"note": note} there the same way: why a command that succeeded changed nothing.
void recordHandoffNote(const std::string& note);

// Set while the full-screen interface is open in this process.
bool& TUIOpen();

// The stream URLs of a mock stream listening at "host:port" (an IPv6 host in
// brackets): "ws://host:port/zxi", "http://host:(port+1)/zxi/sse" and
// "udp://host:(port+2)", an empty host or 0.0.0.0 written as 127.0.0.1 (and an IPv6
// host in brackets again). All three empty when the address or its port does not read.
struct mockStreamURLs {
  std::string ws, sse, udp;
};
mockStreamURLs tuiMockEndpoints(std::string_view address);

}  // namespace cli
