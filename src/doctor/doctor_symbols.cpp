// Which kind of runtime library a vendor file is, and whether it exports the symbol
// groups its variant needs: an app's bindings call these functions by name, so a
// library that lacks one fails only when the app reaches that call.
#include <algorithm>

#include "doctor/doctor.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "symbols/symbols.h"
#include "ui/docs_util.h"

namespace doctor {

namespace {

struct symbolGroup {
  const char* name;
  std::vector<const char*> functions;
};

// Group names link this table to variantRequiredGroups and to the reports. A name used there but
// not listed here would count as missing from every library.
const std::vector<symbolGroup>& runtimeSymbolGroups() {
  static const std::vector<symbolGroup> g = {
      {"main",
       {"tessarin_core_new", "tessarin_core_free", "tessarin_core_free_string", "tessarin_core_version",
        "tessarin_core_build_info"}},
      {"edge", {"tessarin_core_edge_version"}},
      {"lab", {"tessarin_core_lab_export_json"}},
      {"stream", {"tessarin_core_stream_start"}},
  };
  return g;
}

// The empty variant is the unsuffixed package and needs only main. An unknown variant requires
// nothing, so it can never be reported as missing a group.
const std::vector<const char*>& variantRequiredGroups(const std::string& variant) {
  static const std::vector<const char*> edge = {"main", "edge", "stream"}, stable = {"main", "stream"},
                                        lab = {"main", "stream", "lab"}, legacy = {"main"}, none = {};
  if (variant == "edge") return edge;
  if (variant == "stable") return stable;
  if (variant == "lab") return lab;
  if (variant.empty()) return legacy;
  return none;
}

// One absent function makes the whole group absent; main, for instance, needs all five of its
// functions.
bool groupPresent(const std::string& group, const std::set<std::string>& exported) {
  for (const auto& g : runtimeSymbolGroups()) {
    if (group != g.name) continue;
    return std::all_of(g.functions.begin(), g.functions.end(), [&](const char* f) { return exported.contains(f); });
  }
  return false;
}

// The comparison ignores case. Any other platform, an empty one included, counts as not desktop
// and so keeps the edge group in play.
bool desktopPlatform(const std::string& platform) {
  std::string p = lib::AsciiLower(platform);
  for (const char* d : {"linux", "macos", "darwin", "desktop", "windows"})
    if (p == d) return true;
  return false;
}

}  // namespace

// Judges by the path alone and never opens the file. Slashes and case are evened out first, so
// Windows paths match too.
libraryKind symbolInspectKind(const std::string& rel) {
  std::string p = rel;
  std::replace(p.begin(), p.end(), '\\', '/');
  p = lib::AsciiLower(p);
  // A dSYM bundle holds debug data under the library's own name, so it has to be ruled out before
  // the name is looked at.
  if (p.find(".dsym/") != std::string::npos) return libraryKind::none;
  std::string elem = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (!elem.starts_with("libtessarin_core_runtime") && !elem.starts_with("tessarin_core_runtime") &&
      !elem.starts_with("tessarincoreruntime"))
    return libraryKind::none;
  // Only the part after the last dot counts, so a name ending in ".so.1" is not taken for an ELF
  // library.
  auto dot = elem.rfind('.');
  if (dot == std::string::npos) {
    // The executable inside a framework bundle carries the bundle's name.
    std::string_view dirs(p.data(), p.size() - elem.size());
    std::size_t start = 0;
    while (start < dirs.size()) {
      std::size_t slash = dirs.find('/', start);
      if (slash == std::string_view::npos) slash = dirs.size();
      std::string_view d = dirs.substr(start, slash - start);
      // The 10 is the length of ".framework". In
      // "tessarincoreruntime.framework/Versions/A/tessarincoreruntime" the first directory without
      // its suffix equals the file name, so the file is Mach-O; the bundle may sit at any level.
      if (d.ends_with(".framework") && d.substr(0, d.size() - 10) == elem) return libraryKind::macho;
      start = slash + 1;
    }
    return libraryKind::none;
  }
  std::string ext = elem.substr(dot);
  if (ext == ".so") return libraryKind::elf;
  if (ext == ".dylib") return libraryKind::macho;
  if (ext == ".a" || ext == ".dll") return libraryKind::staticlib;
  return libraryKind::none;
}

// The remaining kinds give an empty set, not an error. Passed on to classification, that set would
// look like a library lacking every group, so inspectRuntimeLibrary returns before calling this
// for them.
lib::Result<std::set<std::string>> readExportedSymbols(const std::string& path, libraryKind kind) {
  if (kind == libraryKind::elf) return symbols::ReadExports(path, symbols::Format::ELF);
  if (kind == libraryKind::macho) return symbols::ReadExports(path, symbols::Format::MachO);
  return std::set<std::string>{};
}

// For example, a stable library for android that exports main, stream and edge has nothing missing
// and edge as unexpected.
symbolClassification classifyRuntimeSymbols(const std::string& variant, const std::string& platform,
                                            const std::set<std::string>& exported) {
  symbolClassification out;
  const bool desktop = desktopPlatform(platform);
  std::vector<std::string> required;
  for (const char* g : variantRequiredGroups(variant)) {
    // On desktop the edge group is neither required here nor unexpected below, whether or not it
    // is exported.
    if (desktop && std::string_view(g) == "edge") continue;
    required.emplace_back(g);
    if (!groupPresent(g, exported)) out.missing.emplace_back(g);
  }
  // Only these two groups can be unexpected; an unsuffixed library that also exports stream is not
  // reported.
  for (const char* g : {"edge", "lab"}) {
    if (desktop && std::string_view(g) == "edge") continue;
    if (std::find(required.begin(), required.end(), g) == required.end() && groupPresent(g, exported))
      out.unexpected.emplace_back(g);
  }
  return out;
}

// No value means the file is not a runtime library at all; a library that cannot be examined still
// gets an entry with its status.
std::optional<doctorSymbolCheck> inspectRuntimeLibrary(const std::string& variant, const std::string& platform,
                                                       const std::string& rel, const std::string& path) {
  libraryKind kind = symbolInspectKind(rel);
  if (kind == libraryKind::none) return std::nullopt;
  doctorSymbolCheck c;
  c.path = rel;
  std::replace(c.path.begin(), c.path.end(), '\\', '/');
  if (kind == libraryKind::staticlib) {
    c.status = "not_inspected";
    return c;
  }
  auto names = readExportedSymbols(path, kind);
  if (!names) {
    c.status = "unreadable";
    return c;
  }
  auto cls = classifyRuntimeSymbols(variant, platform, *names);
  // Sorting makes the reported order alphabetical instead of the table's: a lab library lacking
  // everything lists lab, main, stream.
  std::sort(cls.missing.begin(), cls.missing.end());
  std::sort(cls.unexpected.begin(), cls.unexpected.end());
  c.missing_groups = cls.missing;
  c.unexpected_groups = cls.unexpected;
  // Missing groups decide the status even when there are unexpected ones too; both lists are kept.
  // runtimeSymbolGap compares this exact text.
  c.status = !c.missing_groups.empty() ? "missing_groups" : !c.unexpected_groups.empty() ? "unexpected_groups" : "ok";
  return c;
}

}  // namespace doctor
