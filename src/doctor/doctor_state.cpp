// The doctor's report as data: every check gathered into one state, its JSON form, the
// first finding that stops an app from working, and the connection snippets. The doctor
// command prints it; the MCP doctor tools and the full-screen interface read it too.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "config/paths.h"
#include "doctor/doctor.h"
#include "lib/coded.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "scenario/scenario.h"
#include "ui/docs_util.h"

namespace doctor {

namespace {


// Leaves the key out when the list is empty, so a reader must take a missing key as an empty list.
void PutStrings(lib::json::Value& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  lib::json::Value a = lib::json::Value::array();
  for (const auto& s : v) a.push_back(s);
  o[key] = std::move(a);
}

// Same rule for text. Fields assigned directly with o[key] are written even when empty, so the
// choice between the two forms decides whether a key can be missing.
void PutText(lib::json::Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// The count is written even at 0, so a clean package with nothing checked still gives
// {"checked":0}.
lib::json::Value FileCheckJSON(const doctorFileCheck& f) {
  lib::json::Value o = lib::json::Value::object();
  o["checked"] = f.checked;
  PutStrings(o, "missing", f.missing);
  PutStrings(o, "modified", f.modified);
  return o;
}

lib::json::Value SymbolCheckJSON(const doctorSymbolCheck& s) {
  lib::json::Value o = lib::json::Value::object();
  o["path"] = s.path;
  o["status"] = s.status;
  PutStrings(o, "missing_groups", s.missing_groups);
  PutStrings(o, "unexpected_groups", s.unexpected_groups);
  return o;
}

// Both flags are written whatever their value, also beside an error; the texts appear only when
// set.
lib::json::Value LatestJSON(const doctorLatest& l) {
  lib::json::Value o = lib::json::Value::object();
  PutText(o, "version", l.version);
  PutText(o, "abi_version", l.abi_version);
  o["update_available"] = l.update_available;
  o["abi_breaking"] = l.abi_breaking;
  PutText(o, "error", l.error);
  return o;
}

lib::json::Value PackageJSON(const doctorRuntimePackage& p) {
  lib::json::Value o = lib::json::Value::object();
  o["name"] = p.name;
  PutText(o, "variant", p.variant);
  o["version"] = p.version;
  PutText(o, "channel", p.channel);
  PutText(o, "abi_version", p.abi_version);
  o["files"] = FileCheckJSON(p.files);
  if (!p.symbols.empty()) {
    lib::json::Value a = lib::json::Value::array();
    for (const auto& s : p.symbols) a.push_back(SymbolCheckJSON(s));
    o["symbols"] = std::move(a);
  }
  if (p.latest) o["latest"] = LatestJSON(*p.latest);
  return o;
}

// The blocking finding's code, title and hint, or nothing.
struct blocking {
  std::string code, title, hint;
};

// The order decides which finding is reported when several apply: the SDK, then changed files,
// then missing symbols. Both diagnose and collectDoctorStateFor ask here, so the error and the
// state's error_code agree.
std::optional<blocking> FirstBlocking(const doctorState& s) {
  if (s.sdk && s.sdk->blocking) {
    // Every blocking SDK status other than runtime_not_installed gets the incompatible code, so a
    // new blocking status would fall under it too.
    return blocking{s.sdk->status == "runtime_not_installed" ? "KQ-RT-NOLOCK" : "KQ-RT-INCOMPATIBLE", s.sdk->message,
                    s.sdk->hint};
  }
  // An empty title is how both helpers say they found nothing.
  if (auto [title, hint] = runtimeFileDrift(s); !title.empty()) return blocking{"KQ-RT-FILES", title, hint};
  if (auto [title, hint] = runtimeSymbolGap(s); !title.empty()) return blocking{"KQ-RT-SYMBOLS", title, hint};
  return std::nullopt;
}

}  // namespace

// Within a fix, both flags are written even when false, so a client need not assume a default
// before it runs the command.
lib::json::Value doctorCheckJSON(const doctorCheck& c) {
  lib::json::Value o = lib::json::Value::object();
  o["id"] = c.id;
  o["status"] = c.status;
  o["subject"] = c.subject;
  o["message"] = c.message;
  PutText(o, "error_code", c.error_code);
  if (c.fix) {
    lib::json::Value f = lib::json::Value::object();
    f["command"] = c.fix->command;
    f["safe_to_run"] = c.fix->safe_to_run;
    f["needs_human"] = c.fix->needs_human;
    PutStrings(f, "requires", c.fix->requires_);
    o["fix"] = std::move(f);
  }
  PutStrings(o, "missing_files", c.missing_files);
  PutStrings(o, "modified_files", c.modified_files);
  return o;
}

// The online key appears only when true, and local_build only when there is one; lockfile_found is
// written either way.
lib::json::Value doctorRuntimeJSON(const doctorRuntime& r) {
  lib::json::Value o = lib::json::Value::object();
  o["project"] = r.project;
  PutText(o, "lockfile", r.lockfile);
  o["lockfile_found"] = r.lockfile_found;
  PutText(o, "error", r.error);
  if (r.online) o["online"] = true;
  if (!r.packages.empty()) {
    lib::json::Value a = lib::json::Value::array();
    for (const auto& p : r.packages) a.push_back(PackageJSON(p));
    o["packages"] = std::move(a);
  }
  if (r.local_build) o["local_build"] = FileCheckJSON(*r.local_build);
  PutText(o, "project_type", r.project_type);
  return o;
}

lib::json::Value doctorSDKJSON(const doctorSDK& s) {
  lib::json::Value o = lib::json::Value::object();
  o["status"] = s.status;
  o["blocking"] = s.blocking;
  PutText(o, "package", s.package);
  PutText(o, "version", s.version);
  PutText(o, "needs_abi", s.needs_abi);
  PutText(o, "minimum_runtime", s.minimum_runtime);
  PutText(o, "recommended_runtime", s.recommended_runtime);
  PutText(o, "runtime_version", s.runtime_version);
  PutText(o, "runtime_abi", s.runtime_abi);
  PutText(o, "message", s.message);
  PutText(o, "hint", s.hint);
  return o;
}

// Keys are dumped in the order they are assigned here, and a test compares the whole text, so
// moving a line changes the output.
lib::json::Value doctorStateJSON(const doctorState& s) {
  lib::json::Value o = lib::json::Value::object();
  // The key's name comes from the build itself, with gcc_version as the fallback when the state
  // has none.
  o[s.toolchain_key.empty() ? "gcc_version" : s.toolchain_key] = s.toolchain_version;
  o["os"] = s.os;
  o["arch"] = s.arch;
  PutText(o, "scenarios_dir", s.scenarios_dir);
  o["scenarios_found"] = s.scenarios_found;
  PutStrings(o, "scenarios", s.scenarios);
  o["logged_in"] = s.logged_in;
  o["host"] = s.host;
  o["port"] = s.port;
  o["port_free"] = s.port_free;
  o["websocket_url"] = s.websocket_url;
  PutText(o, "project_config", s.project_config);
  PutText(o, "error_code", s.error_code);
  o["ok"] = s.ok;
  lib::json::Value sum = lib::json::Value::object();
  sum["passed"] = s.summary.passed;
  sum["warnings"] = s.summary.warnings;
  sum["errors"] = s.summary.errors;
  o["summary"] = std::move(sum);
  lib::json::Value checks = lib::json::Value::array();
  for (const auto& c : s.checks) checks.push_back(doctorCheckJSON(c));
  o["checks"] = std::move(checks);
  PutStrings(o, "notes", s.notes);
  if (s.runtime) o["runtime"] = doctorRuntimeJSON(*s.runtime);
  if (s.sdk) o["sdk"] = doctorSDKJSON(*s.sdk);
  return o;
}

// Finds out by really listening on the address and closing again, so the answer holds only for
// that moment. Port 0 passes the range check and lets the system pick a port, so it tests only
// whether the host can be bound.
bool isPortAvailable(const std::string& host, int port) {
  if (port < 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Takes effect only with a null host, where it yields the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A host that does not resolve counts as not available. There is no list to free on this path.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  // A name with both kinds of address is probed on IPv4, as a listener on it binds.
  addrinfo* pick = res;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // The close-on-exec flag keeps the probe's socket out of any program started meanwhile.
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  bool ok = false;
  if (fd >= 0) {
    int one = 1;
    // As the stream servers do: a port left in TIME_WAIT by an earlier run is free.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Listening is tried as well because, with SO_REUSEADDR, Linux can let two sockets bind one
    // port while neither listens.
    ok = ::bind(fd, pick->ai_addr, pick->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (::close(fd) != 0) ok = false;
  }
  ::freeaddrinfo(res);
  return ok;
}

// Returns a title and the command that repairs it, or two empty strings. A local build with
// differences wins over the packages; one without them falls through to the packages.
std::pair<std::string, std::string> runtimeFileDrift(const doctorState& s) {
  if (!s.runtime) return {};
  if (const auto& lb = s.runtime->local_build) {
    // Both kinds of difference are added up: one missing and one modified file read as "2
    // file(s)".
    std::size_t n = lb->missing.size() + lb->modified.size();
    if (n > 0)
      return {fmt::format("The local runtime build does not match its SHA256SUMS: {} file(s) missing or modified.", n),
              "tessarin runtime install --from <build dir>"};
  }
  for (const auto& p : s.runtime->packages) {
    // Differences in other packages never block here. The first core package with any ends the
    // search, so counts are not summed over packages.
    if (!isCoreRuntimePackage(p.name)) continue;
    std::size_t n = p.files.missing.size() + p.files.modified.size();
    if (n > 0)
      return {fmt::format("The installed runtime does not match tessarin.lock: {} file(s) missing or modified.", n),
              "tessarin sync"};
  }
  return {};
}

// Reports the first library with missing groups only. Libraries that are unreadable, not inspected
// or export unexpected groups do not block.
std::pair<std::string, std::string> runtimeSymbolGap(const doctorState& s) {
  if (!s.runtime) return {};
  for (const auto& p : s.runtime->packages) {
    if (!isCoreRuntimePackage(p.name)) continue;
    for (const auto& sym : p.symbols) {
      if (sym.status != "missing_groups") continue;
      std::string variant = lib::Trim(p.variant);
      std::string groups;
      // Puts the separator before each entry but the first: main and stream become "main, stream".
      for (std::size_t i = 0; i < sym.missing_groups.size(); ++i) groups += (i ? ", " : "") + sym.missing_groups[i];
      // A blank variant is called "core" in the sentence, while the install command is built from
      // the variant as stored.
      return {fmt::format("{} is missing the {} functions the {} variant must export, so the app will fail when it "
                          "calls them.",
                          sym.path, groups, variant.empty() ? "core" : variant),
              variantInstallCommand(p.variant)};
    }
  }
  return {};
}

// Collects nothing itself and judges the state as given. With no blocking finding the returned
// error is empty and tests as false.
lib::Error diagnose(const doctorState& s) {
  auto b = FirstBlocking(s);
  if (!b) return {};
  return lib::NewUserError(b->code, b->title).WithHint(b->hint);
}

// Fills the state in dependency order: the groups are built from the state, so every field they
// may read has to be set before that call, and the totals follow from the checks.
doctorState collectDoctorStateFor(const std::string& host, int port, const std::string& project, bool online,
                                  const std::string& loaded_settings, bool probe_port) {
  doctorState s;
  const buildinfo::Info& b = buildinfo::Get();
  s.toolchain_key = b.toolchain_key;
  s.toolchain_version = b.toolchain_version;
  s.os = b.os;
  s.arch = b.arch;
  s.scenarios_dir = scenario::GetScenarioDir();
  s.scenarios_found = true;
  s.host = host;
  s.port = port;
  s.websocket_url = fmt::format("ws://{}:{}/zxi", host, port);

  // Needs both a successful load and a non-null registry; otherwise the list stays empty and the
  // report goes on.
  if (auto reg = scenario::LoadChecked(); reg && *reg) {
    for (const auto& name : scenario::SortedNames(**reg)) s.scenarios.push_back(name);
  }
  // With no session function installed, the user counts as signed out.
  s.logged_in = doctorSeams().session && doctorSeams().session();
  // Without probe_port nothing is bound, and port_free stays false, which then means not tested
  // rather than taken.
  s.port_free = probe_port && isPortAvailable(host, port);
  s.project_config = loaded_settings;

  s.runtime = collectDoctorRuntime(resolveDoctorProjectFrom(project, loaded_settings), online);
  // Uses the project and packages found by the line above, so the two cannot be swapped.
  s.sdk = collectDoctorSDK(s.runtime->project, *s.runtime);

  for (const auto& g : groups(s)) {
    s.checks.insert(s.checks.end(), g.checks.begin(), g.checks.end());
    s.notes.insert(s.notes.end(), g.notes.begin(), g.notes.end());
  }
  // A check with any other status is kept but not counted, so the totals can be lower than the
  // number of checks.
  for (const auto& c : s.checks) {
    if (c.status == "ok") s.summary.passed++;
    else if (c.status == "warn") s.summary.warnings++;
    else if (c.status == "error") s.summary.errors++;
  }
  // Warnings alone leave the state ok.
  s.ok = s.summary.errors == 0;
  // Set from the blocking findings, not from the error count, and left empty when nothing blocks.
  if (auto b2 = FirstBlocking(s)) s.error_code = b2->code;
  return s;
}

// The URL is quoted once and the same literal is placed in all three snippets, so the quoting has
// to be valid in JavaScript, Python and Go alike.
std::vector<connectionExample> connectionExamples(const std::string& url) {
  const std::string q = lib::Quote(url);
  return {
      {"JavaScript", "javascript",
       fmt::format("const ws = new WebSocket({});\nws.onmessage = (e) => console.log(JSON.parse(e.data));", q)},
      {"Python", "python",
       fmt::format("import websocket, json\nws = websocket.WebSocket()\nws.connect({})\nprint(json.loads(ws.recv()))", q)},
      {"Go", "go",
       fmt::format("conn, _, _ := websocket.DefaultDialer.Dial({}, nil)\n_, msg, _ := conn.ReadMessage()\n_ = msg", q)},
  };
}

ui::Doc connectionExamplesDoc(const std::string& url) {
  ui::Doc doc;
  doc.Add(ui::Title{.text = "Connection examples", .detail = url});
  for (const auto& e : connectionExamples(url)) {
    doc.Add(ui::Hint{.text = e.language});
    std::string indented;
    std::size_t start = 0;
    // The end position is included so that the last line, which has no newline, is still copied.
    // For "a\nb" the starts are 0 and 2, then 4 passes the size 3 and ends the loop, giving two
    // lines indented by two spaces.
    while (start <= e.code.size()) {
      std::size_t eol = e.code.find('\n', start);
      if (eol == std::string::npos) eol = e.code.size();
      indented += "  " + e.code.substr(start, eol - start) + "\n";
      start = eol + 1;
    }
    doc.Add(ui::rawBlock(indented));
  }
  return doc;
}

}  // namespace doctor
