// tessarin local and tessarin local cleanup: the local platform server in the
// foreground, optionally behind the HTTPS proxy on a local domain, and the undoing of
// what HTTPS mode leaves behind.
#pragma once

#include <string>
#include <string_view>

#include "lib/writer.h"

namespace localcmd {

// The variable that points the hosts-file edits at another file. It exists for tests,
// which must never change the machine's own hosts file; with it set, the system's DNS
// cache is not flushed either (the system does not read that file).
inline constexpr std::string_view kHostsFileVariable = "TESSARIN_HOSTS_FILE";

// What the banner shows.
struct LocalBanner {
  std::string version;
  std::string server_url;
  std::string https_url;  // empty without HTTPS mode
  std::string profiles_dir;
  std::string ingest_dir;
  std::string dashboard_url;  // empty without the dashboard
};
// The banner of a run, line by line.
std::string localBannerText(const LocalBanner& b);

// The endpoint list of the banner and the help: method, path.
struct LocalEndpoint {
  std::string_view method;
  std::string_view path;
};
extern const LocalEndpoint kLocalEndpoints[7];

}  // namespace localcmd
