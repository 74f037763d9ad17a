/*
 * Decides what the bare program does, records outcomes in a hand-off file for a parent process,
 * and derives a mock stream's URLs from its address. runRoot chooses between the full-screen
 * interface, a JSON index and plain help, using an opener that other code stores through
 * TUIOpener. The two record functions build JSON and share writeHandoffFile, which gives up
 * silently when it cannot write.
 */
#include "cli/tui_glue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "cli/help.h"
#include "cli/options.h"
#include "lib/text.h"
#include "mockstream/mockstream.h"
#include "tui/tui.h"

namespace cli {

// Hands out a reference to one process-wide flag, so callers both read and set it here.
bool& TUIOpen() {
  static bool open = false;
  return open;
}

std::function<lib::Error()>& TUIOpener() {
  static std::function<lib::Error()> open;
  return open;
}

lib::Error runRoot(lib::cmd::Command& root, const lib::cmd::Args& args) {
  if (!args.empty()) return UsageError("unknown command " + lib::Quote(args[0]));
  const bool json = Opts().format == "json";
  // The opener is tested before it is called because calling an empty std::function throws. When
  // any condition fails, control falls through to the help output.
  if (!json && !Opts().quiet && !agentenv::Detect().on && tui::ShouldRun() && TUIOpener()) return TUIOpener()();
  if (json) return PrintHelpJSON(root.OutOrStdout(), root, HelpDoc::kIndex);
  root.Help();
  return {};
}

namespace {

// Rewrites the hand-off file with text (creating it, 0600, when it is missing). The
// parent made it in the temporary folder, where others may plant names: it is opened
// without following a link and written only when it is a regular file of this user.
void writeHandoffFile(const std::string& text) {
  auto path = agentenv::ProcessLookup()("TESSARIN_HANDOFF_ERROR");
  // No name means that no parent asked for a report.
  if (!path || path->empty()) return;
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name. O_TRUNC is left out on purpose
  // of order: nothing may be emptied before the checks below have passed.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The checks use the open descriptor, so the file examined is the file written. ftruncate stands
  // last in the chain, which leaves another user's file untouched.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may accept just part of the text, so the loop goes on from done. An interrupted call
    // is repeated; any other failure ends it with what has been written so far.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void recordHandoffError(const lib::Error& err) {
  // Success leaves the file's earlier content as it is.
  if (!err) return;
  auto text = lib::json::Write(errorEnvelope(err));
  if (!text) return;
  writeHandoffFile(*text);
}

void recordHandoffNote(const std::string& note) {
  lib::json::Value v = lib::json::Value::object();
  v["note"] = note;
  auto text = lib::json::Write(v);
  if (!text) return;
  writeHandoffFile(*text);
}

mockStreamURLs tuiMockEndpoints(std::string_view address) {
  std::string_view host, port_text;
  if (address.starts_with('[')) {
    std::size_t close = address.find("]:");
    if (close == std::string_view::npos) return {};
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    // The last colon separates the port, so a host that still contains one is an unbracketed IPv6
    // address.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return {};  // an IPv6 host needs its brackets
    port_text = address.substr(colon + 1);
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, which rejects "80x". from_chars accepts a minus sign,
  // hence the lower bound; 70000 parses and fails the upper one.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port < 0 ||
      port > 65535) {
    return {};
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  // The three streams sit on consecutive ports: 8787 gives 8787 for ws, 8788 for sse and 8789 for
  // udp.
  return {mockstream::StreamURL("ws", host, port, "/zxi"), mockstream::StreamURL("http", host, port + 1, "/zxi/sse"),
          mockstream::StreamURL("udp", host, port + 2)};
}

}  // namespace cli
