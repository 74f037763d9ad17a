/*
 * Works out where profiles are read from and where ingested payloads go; it only chooses paths and
 * creates nothing.
 */
#include "localserver/dirs.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "config/config.h"

namespace localserver {

namespace {

// stat follows symbolic links, so a link to a directory counts; a failed stat counts as no.
bool isDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string resolveProfilesDir() {
  if (isDirectory("data")) return "data";
  if (isDirectory("internal/local/data")) return "internal/local/data";
  return "data";
}

std::string resolveIngestDir() {
  std::optional<std::string> home = config::HomeDir();
  std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path();
  return (base / ".tessarin" / "local" / "ingested").string();
}

}  // namespace localserver
