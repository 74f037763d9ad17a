// tessarin version
#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "ui/global.h"

namespace cli {

namespace {

// Bound to --build by newVersionCmd and read by runVersion, a plain function that has no other way
// to get the flag.
bool g_build = false;

// Holds all the fields whether or not --build was given. The toolchain's key comes from the build
// info, and an empty build date is kept, unlike in VersionDoc.
lib::json::Value VersionJSON() {
  const buildinfo::Info& b = buildinfo::Get();
  lib::json::Value v = lib::json::Value::object();
  v["arch"] = b.arch;
  v["build_date"] = b.build_date;
  v["channel"] = b.channel;
  v["commit"] = b.commit;
  v[b.toolchain_key] = b.toolchain_version;
  v["name"] = "tessarin";
  v["os"] = b.os;
  v["version"] = b.version;
  return v;
}

// The version document: the program's name and version, then the build details.
std::string VersionDoc(ui::UI* u) {
  // A null u gives the same layout without styling.
  const buildinfo::Info& b = buildinfo::Get();
  auto strong = [u](std::string_view s) { return u ? u->bold(s) : std::string(s); };
  auto muted = [u](std::string_view s) { return u ? u->dim(s) : std::string(s); };
  std::string out = strong("tessarin") + " " + b.version + "\n";
  auto row = [&](std::string_view k, std::string_view v) {
    std::string key(k);
    // Pads the key to 12 columns before it is styled, so escape codes do not count towards the
    // width; a key longer than 12 would be cut.
    key.resize(12, ' ');
    out += "  " + muted(key) + std::string(v) + "\n";
  };
  row("Commit", b.commit);
  row("Channel", b.channel);
  if (!b.build_date.empty()) row("Built", b.build_date);
  row("Toolchain", "gcc " + b.toolchain_version);
  row("Platform", b.os + "/" + b.arch);
  // Drops the last line feed, since the caller without a UI adds its own.
  out.pop_back();
  return out;
}

// JSON is tested first, so it overrides --build. Each form has a fallback that writes to the
// command's own output when there is no UI.
lib::Error runVersion(lib::cmd::Command& c, const lib::cmd::Args&) {
  ui::UI* u = ui::Current();
  if (Opts().format == "json") {
    if (u) return u->PrintJSON(VersionJSON());
    return c.OutOrStdout().Write(lib::json::Dump(VersionJSON(), lib::json::kIndented) + "\n");
  }
  if (g_build) {
    if (!u) return c.OutOrStdout().Write(VersionDoc(nullptr) + "\n");
    // With quiet on, --build prints nothing and still succeeds.
    if (!u->Quiet()) u->RenderAlways(VersionDoc(u));
    return {};
  }
  if (!u) return c.OutOrStdout().Write("tessarin " + buildinfo::Get().version + "\n");
  u->Printf("{} {}\n", u->bold("tessarin"), buildinfo::Get().version);
  return {};
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newVersionCmd() {
  auto c = std::make_unique<lib::cmd::Command>("version", "Show the CLI version");
  c->long_help =
      "Prints the CLI version. With --build it adds the commit, build date, toolchain\n"
      "version and OS and architecture, which belong in every problem report. It needs\n"
      "no login and no network. With --json it always prints every field as an object.";
  c->example =
      "  # Print the version\n  tessarin version\n\n  # Include build details\n  tessarin version --build\n\n"
      "  # As JSON\n  tessarin version --json";
  c->args = lib::cmd::NoArgs();
  c->run = runVersion;
  // The flag writes straight into g_build, which must outlive the command.
  c->LocalFlagsOwn().Bool(&g_build, "build", "", false,
                          "Include commit, build date, toolchain version, OS and architecture");
  return c;
}

}  // namespace cli
