// tessarin version
#include "buildinfo/build_values.h"
#include "buildinfo/buildinfo.h"
#include "buildinfo/version_doc.h"
#include "cli/options.h"
#include "commands/help/door.h"
#include "ui/global.h"

namespace helpcmd {
using namespace cli;

namespace {

// Written by the --build flag that newVersionCmd registers and read by runVersion, which is a
// plain function and has no object to keep it in.
bool g_build = false;

lib::Error runVersion(lib::cmd::Command& c, const lib::cmd::Args&) {
  ui::UI* u = ui::Current();
  // JSON is decided first, so --build changes nothing there: the object is the same with or
  // without it.
  if (Opts().format == "json") {
    if (u) return u->PrintJSON(buildinfo::versionJSON());
    return c.OutOrStdout().Write(lib::json::Dump(buildinfo::versionJSON(), lib::json::kIndented) + "\n");
  }
  if (g_build) {
    // There may be no current UI. Each form of the output then goes straight to the command's
    // stdout, here through a painter with the Ascii profile and a width of 0.
    if (!u) {
      ui::Painter plain;
      plain.profile = theme::Profile::Ascii;
      return c.OutOrStdout().Write(buildinfo::versionDoc().Render(plain, 0) + "\n");
    }
    if (!u->Quiet()) u->RenderAlways(buildinfo::versionDoc().Render(u->painter(), u->width()));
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
  // The flag keeps the address of g_build, which must therefore outlive the command; a variable at
  // namespace scope does.
  c->LocalFlagsOwn().Bool(&g_build, "build", "", false,
                          "Include commit, build date, toolchain version, OS and architecture");
  return c;
}

}  // namespace helpcmd
