// tessarin doctor: gathers the setup's state, prints it as a grouped report or one JSON
// object, and fails only for the findings that stop an app from working.
#include "commands/doctor/door.h"

#include <string>

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "cli/render_error.h"
#include "doctor/doctor.h"
#include "ui/global.h"
#include "ui/writer.h"

namespace doctorcmd {
using namespace cli;

namespace {

// These initial values are repeated as flag defaults in newDoctorCmd, so a change to the host or
// port has to be made in both places.
struct DoctorOptions {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string project{};
  bool examples = false;
  bool online = false;
};

// Static because the flags keep pointers into this object after newDoctorCmd has returned.
// runDoctor and renderDoctor read the parsed values from the same place.
DoctorOptions& doctorOpts() {
  static DoctorOptions o;
  return o;
}

void renderDoctor(doctor::doctorState& s) {
  ui::UI* u = ui::Current();
  // Quiet mode prints no report, but runDoctor still diagnoses the state afterwards, so the run
  // can fail without any report shown.
  if (!u || u->Quiet()) return;
  u->RenderAlways(doctor::doctorDoc(s, u->Verbose()).Render(u->painter(), u->width()));
  // A blank line between the two documents.
  if (doctorOpts().examples) u->RenderAlways("\n" + doctor::connectionExamplesDoc(s.websocket_url).Render(u->painter(), u->width()));
}

// Settles the host and port, collects the state once, then prints it and diagnoses it. Findings do
// not stop the collection, so the report is complete even when the command fails.
lib::Error runDoctor(lib::cmd::Command& c, const lib::cmd::Args&) {
  const DoctorOptions& o = doctorOpts();
  // The project's mock settings apply for this run only; the options keep the flags.
  std::string host = o.host;
  int port = o.port;
  // Host and port are decided separately: a flag given by the user comes first, then the project's
  // mock setting, then the default. With port 9000 in the project, a plain run checks 9000, while
  // --port 8080 checks 8080 and still takes the host from the project if one is set there.
  if (const auto& project = CurrentSettings().project; project && project->mock) {
    if (project->mock->port && !userChoseFlag(&c, "port")) port = *project->mock->port;
    if (project->mock->host && !userChoseFlag(&c, "host")) host = *project->mock->host;
  }
  // The project flag is passed on even when empty, together with the path of the project settings,
  // so that the directory can be derived from that path when no flag was given.
  doctor::doctorState s = doctor::collectDoctorStateFor(host, port, o.project, o.online, CurrentSettings().project_path);
  if (Opts().format == "json") {
    // A failing diagnosis is handed over together with the report, so scripts reading JSON still
    // get the findings. The plain printing below is reached only when nothing stops the app from
    // working.
    if (lib::Error err = doctor::diagnose(s)) return failWithStatus(doctor::doctorStateJSON(s), err);
    ui::UI* u = ui::Current();
    if (!u) return lib::Stdout().Write(lib::json::Dump(doctor::doctorStateJSON(s), lib::json::kIndented) + "\n");
    return u->PrintJSON(doctor::doctorStateJSON(s));
  }
  renderDoctor(s);
  // The diagnosis comes after printing so the user sees the report first. Its error is wrapped by
  // SilentWith because the findings are already on screen, and returning it is what makes the
  // command fail.
  if (lib::Error err = doctor::diagnose(s)) return SilentWith(err);
  return {};
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newDoctorCmd() {
  auto c = std::make_unique<lib::cmd::Command>("doctor", "Check your Tessarin setup for problems");
  c->long_help =
      "Walks through your environment, scenario data, installed runtime, sign-in and\n"
      "network, and reports each step as ok, warn or error.\n\n"
      "The runtime check reads tessarin.lock: what is installed under the vendor\n"
      "directory must still match it, and native libraries must export the functions\n"
      "their variant needs. In a Flutter project it also checks that the runtime\n"
      "satisfies the tessarin_core version the project resolved.\n\n"
      "Doctor exits 1 only when your app cannot work (runtime missing or incompatible,\n"
      "its files missing or modified, or a library lacking functions its variant must\n"
      "export). Everything else, such as a port in use, an available update or being\n"
      "signed out, is reported without changing the exit code.\n\n"
      "--online also asks the registry for a newer runtime and needs you to be logged\n"
      "in. With --json the report is printed as an object.";
  c->example =
      "  # Run all checks\n  tessarin doctor\n\n"
      "  # Inspect another project and also check for a newer runtime\n  tessarin doctor --project ./my-app --online\n\n"
      "  # Machine-readable report\n  tessarin doctor --json";
  c->args = lib::cmd::NoArgs();
  c->run = runDoctor;
  // A reference and not a copy: the flags below store the addresses of these fields, and a local
  // copy would be gone by the time the command line is parsed.
  DoctorOptions& o = doctorOpts();
  auto& f = c->LocalFlagsOwn();
  f.String(&o.host, "host", "", "127.0.0.1", "Host to bind to");
  f.Int(&o.port, "port", "", 8787, "Port to check");
  f.String(&o.project, "project", "", "",
           "Project directory whose installed runtime to check (default: the project config's directory, else .)");
  f.Bool(&o.examples, "examples", "", false, "Also print WebSocket connection examples (JavaScript, Python, Go)");
  f.Bool(&o.online, "online", "", false, "Also check the registry for a newer runtime release (requires login)");
  return c;
}

}  // namespace doctorcmd
