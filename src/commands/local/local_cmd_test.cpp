/*
 * Renders the banner twice from one struct, first with the HTTPS and dashboard addresses empty and
 * then with both filled in, and searches the text for whole lines. Reusing the struct means that a
 * difference between the two texts comes from those two fields.
 */
#include "commands/local/local_cmd.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "cli/options.h"

namespace fs = std::filesystem;

namespace {

TEST(LocalBanner, NamesTheBaseOfEveryEndpoint) {
  localcmd::LocalBanner b{.version = "1.0.0",
                     .server_url = "http://127.0.0.1:8083",
                     .https_url = "",
                     .profiles_dir = "data",
                     .ingest_dir = "/h/.tessarin/local/ingested",
                     .dashboard_url = ""};
  std::string plain = localcmd::localBannerText(b);
  // The leading spaces and the line break are part of the match, so a shift in the title's indent
  // fails too.
  EXPECT_NE(plain.find("           Tessarin Local v1.0.0\n"), std::string::npos);
  EXPECT_NE(plain.find("  GET  http://127.0.0.1:8083/apps/v1/{app_id}/consent-profiles\n"), std::string::npos);
  EXPECT_NE(plain.find("  POST http://127.0.0.1:8083/platform/v1/metadata/ingest\n"), std::string::npos);
  EXPECT_EQ(plain.find("HTTPS:"), std::string::npos);
  EXPECT_EQ(plain.find("Web Dashboard"), std::string::npos);

  b.https_url = "https://api.tessarin.local:8443";
  b.dashboard_url = "http://0.0.0.0:8790";
  std::string https = localcmd::localBannerText(b);
  EXPECT_NE(https.find("  Server:      http://127.0.0.1:8083\n  HTTPS:       https://api.tessarin.local:8443\n"),
            std::string::npos);
  EXPECT_NE(https.find("  GET  https://api.tessarin.local:8443/status\n"), std::string::npos)
      << "with HTTPS the endpoints are listed under the proxy";
  // The Server line still shows the plain address, so this looks for the complete endpoint line
  // rather than the address alone.
  EXPECT_EQ(https.find("  GET  http://127.0.0.1:8083/status"), std::string::npos);
  EXPECT_NE(https.find("  Web Dashboard: http://0.0.0.0:8790\n"), std::string::npos);
  EXPECT_TRUE(https.ends_with("Waiting for requests... (Press Ctrl+C to stop)\n\n"));
}

}  // namespace
