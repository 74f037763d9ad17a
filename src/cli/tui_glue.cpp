#include "cli/tui_glue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "cli/help.h"
#include "cli/options.h"
#include "lib/text.h"

namespace cli {

bool& TUIOpen() {
  static bool open = false;
  return open;
}

lib::Error runRoot(lib::cmd::Command& root, const lib::cmd::Args& args) {
  if (!args.empty()) return UsageError("unknown command " + lib::Quote(args[0]));
  if (Opts().format == "json" && !PrintHelpJSON(root.OutOrStdout(), root, HelpDoc::kIndex)) return {};
  root.Help();
  return {};
}

void recordHandoffError(const lib::Error& err) {
  if (!err) return;
  auto path = agentenv::ProcessLookup()("TESSARIN_HANDOFF_ERROR");
  if (!path || path->empty()) return;
  auto text = lib::json::Write(errorEnvelope(err));
  if (!text) return;
  // Replace the file atomically: a temporary beside it, then a rename.
  std::string tmp = *path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace cli
