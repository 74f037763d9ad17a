/*
 * Collects the build values into one JSON map.
 */
#include "buildinfo/build_values.h"

namespace buildinfo {

lib::json::Value versionJSON(const buildinfo::Info& b) {
  lib::json::Map m;
  m["arch"] = b.arch;
  m["build_date"] = b.build_date;
  m["channel"] = b.channel;
  m["commit"] = b.commit;
  // An empty key falls back to gcc_version, so the version is not filed under an empty name.
  m[b.toolchain_key.empty() ? "gcc_version" : b.toolchain_key] = b.toolchain_version;
  m["name"] = "tessarin";
  m["os"] = b.os;
  m["version"] = b.version;
  return lib::json::FromMap(std::move(m));
}

}  // namespace buildinfo
