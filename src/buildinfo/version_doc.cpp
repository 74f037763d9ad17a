/*
 * Lays out the version document as a title block followed by one untitled section of rows.
 */
#include "buildinfo/version_doc.h"

namespace buildinfo {

ui::Doc versionDoc(const buildinfo::Info& b) {
  ui::Title title{.text = "tessarin", .detail = b.version};
  ui::Section build;
  build.rows.push_back({.label = "Commit", .value = b.commit});
  build.rows.push_back({.label = "Channel", .value = b.channel});
  // An empty date adds no row, so Toolchain then stands third instead of fourth.
  if (!b.build_date.empty()) build.rows.push_back({.label = "Built", .value = b.build_date});
  build.rows.push_back({.label = "Toolchain", .value = "gcc " + b.toolchain_version});
  build.rows.push_back({.label = "Platform", .value = b.os + "/" + b.arch});
  return ui::Doc{title, build};
}

}  // namespace buildinfo
