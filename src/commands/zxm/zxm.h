// The zxm command group: keeps an app's ZXM Schema in code. Shared pieces that the
// commands and their tests reach: the target resolution (replaceable), the header of the
// schema file, and the safe writer of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "config/paths.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "zxm/zxm.h"

namespace zxmcmd {

// Set while the full-screen interface runs in this process; no question is asked on
// the terminal then.
bool& interfaceOpen();

struct zxmTarget {
  zxm::Client client;
  std::string appID;
  bool ciKey = false;
};

using ResolveZXMTargetFunc =
    std::function<lib::Result<zxmTarget>(std::stop_token stop, lib::cmd::Command& cmd, bool needs_app)>;
ResolveZXMTargetFunc& resolveZXMTarget();

// The four comment lines at the top of the schema file.
std::vector<std::string> zxmHeader(const std::string& app_id, std::int64_t version);

// Writes the document as the schema file; the backup's path, or "" when none was made.
lib::Result<std::string> writeZXMFile(const std::string& path, const std::string& doc,
                                      const std::vector<std::string>& header, bool backup);


}  // namespace zxmcmd
