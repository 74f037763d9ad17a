/*
 * Binds the global flags to one process-wide set of options and settles the output format from
 * them. The format can be read in two ways: formatFromArgs scans raw arguments without the parser,
 * using flagArity to step over the values of other flags, while resolveFormat works on parsed
 * flags, where it is known what the user set. explicitJSON and rejectJSON rely on that same
 * knowledge. defineRootFlags must run first, since it records the root that later lookups fall
 * back on.
 */
#include "cli/options.h"

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "lib/text.h"
#include "theme/theme.h"

namespace cli {

namespace {
// Null until defineRootFlags runs, and then the root it was last given. It is not owned, so that
// root must outlive the lookups made through it.
lib::cmd::Command* g_root = nullptr;
}

// The flags hold the addresses of these fields, so a reset has to assign into this object, as in
// Opts() = {}.
RootOptions& Opts() {
  static RootOptions o;
  return o;
}

void defineRootFlags(lib::cmd::Command& root) {
  g_root = &root;
  RootOptions& o = Opts();
  auto& pf = root.PersistentFlags();
  pf.String(&o.format, "format", "", "text",
            "Output format: text, json or ndjson (event stream, on commands that stream); agent mode defaults to json")
      .complete_values = [] { return std::vector<std::string>{"text", "json", "ndjson"}; };
  pf.Bool(&o.json, "json", "", false, "Shorthand for --format json");
  std::string names;
  for (const auto& n : theme::Names()) {
    // The bar goes between names only, giving "tide|ember|signal|mono".
    if (!names.empty()) names += "|";
    names += n;
  }
  pf.String(&o.theme, "theme", "", "", "Colour theme: " + names + " (default tide; also TESSARIN_THEME)").complete_values =
      [] { return theme::Names(); };
  pf.Bool(&o.no_color, "no-color", "", false, "Turn off coloured output");
  pf.Bool(&o.quiet, "quiet", "q", false, "Hide non-essential output");
  pf.Bool(&o.verbose, "verbose", "v", false, "Print extra diagnostic output");
  pf.Bool(&o.pprof, "pprof", "", false, "Enable pprof HTTP server").hidden = true;
  pf.String(&o.pprof_addr, "pprof-addr", "", "127.0.0.1:6060", "Address for pprof HTTP server (host:port)").hidden = true;
  pf.String(&o.cpu_profile, "cpu-profile", "", "", "Write CPU profile to file").hidden = true;
  pf.String(&o.mem_profile, "mem-profile", "", "", "Write heap profile to file on exit").hidden = true;
  pf.String(&o.trace_profile, "trace-profile", "", "", "Write execution trace to file").hidden = true;
  pf.Int(&o.block_profile_rate, "block-profile-rate", "", 0, "Enable block profiling with given rate (0 to disable)").hidden =
      true;
  pf.Int(&o.mutex_profile_fraction, "mutex-profile-fraction", "", 0, "Set mutex profile fraction (0 to disable)").hidden =
      true;
}

std::pair<bool, bool> flagArity(lib::cmd::Command* cmd, const std::string& arg) {
  if (arg.empty() || arg[0] != '-' || arg == "-") return {false, false};
  // The command's own flags are tried first and the root's global ones second, so global flags are
  // recognised even with a null command.
  auto lookup = [&](auto&& find) -> lib::cmd::Flag* {
    if (cmd) {
      lib::cmd::FlagSet all = cmd->Flags();
      if (auto f = find(all)) return f;
    }
    if (g_root) {
      if (auto f = find(g_root->PersistentFlags())) return f;
    }
    return nullptr;
  };
  if (arg.starts_with("--")) {
    std::string body = arg.substr(2);
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    lib::cmd::Flag* f = lookup([&](lib::cmd::FlagSet& fs) { return fs.Lookup(name); });
    // A value written after "=" is part of this argument, so "--format" takes the next one and
    // "--format=json" does not.
    if (f) return {eq == std::string::npos && !f->TakesNoValue(), true};
    return {false, name == "help"};
  }
  std::string_view shorts = std::string_view(arg).substr(1);
  // Reads a cluster of short flags from the left. Flags without a value let the scan go on, and
  // the first one that takes a value ends it.
  for (size_t i = 0; i < shorts.size(); ++i) {
    char c = shorts[i];
    if (c == '=') break;
    if (static_cast<unsigned char>(c) >= 0x80) return {false, false};
    std::string s(1, c);
    lib::cmd::Flag* f = lookup([&](lib::cmd::FlagSet& fs) { return fs.LookupShort(s); });
    if (!f) {
      if (c == 'h') continue;
      return {false, false};
    }
    if (f->TakesNoValue()) continue;
    // The rest of the cluster is this flag's value; only when nothing is left does it take the
    // next argument. With -p taking a value, "-qp" gives true and "-pq" gives false, its value
    // being "q".
    return {i + 1 == shorts.size(), true};
  }
  return {false, true};
}

bool formatFromArgs(lib::cmd::Command& root, const lib::cmd::Args& args) {
  auto found = root.Find(args);
  lib::cmd::Command* cmd = found.cmd;
  bool seen = false;
  RootOptions& o = Opts();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--json" || a == "--json=true") {
      o.json = true;
      continue;
    }
    if (a.starts_with("--format=")) {
      o.format = a.substr(9);
      seen = true;
      continue;
    }
    if (a == "--format" && i + 1 < args.size()) {
      o.format = args[++i];
      seen = true;
      continue;
    }
    // Skips the value of another flag, so that in "--port 9000" the 9000 is not examined as an
    // argument.
    if (flagArity(cmd, a).first) ++i;
  }
  return seen;
}

lib::Error resolveFormat(lib::cmd::FlagSet& flags) {
  RootOptions& o = Opts();
  o.format = lib::ToLower(lib::TrimSpace(o.format));
  if (o.format.empty()) o.format = "text";
  // An empty "--format=" has become "text" by now but still counts as the user's choice, so agent
  // mode does not override it.
  bool explicit_format = flags.Changed("format");
  if (o.json) {
    if (explicit_format && o.format != "json") {
      std::string was = o.format;
      // The format is already json when the conflict is returned. An unknown format such as "yaml"
      // passes through here; preRun rejects it.
      o.format = "json";
      return UsageError("--json conflicts with --format " + was);
    }
    o.format = "json";
    return {};
  }
  if (!explicit_format && agentenv::Detect().on) o.format = "json";
  return {};
}

bool explicitJSON() {
  if (Opts().json) return true;
  if (!g_root) return false;
  lib::cmd::Flag* f = g_root->PersistentFlags().Lookup("format");
  // The changed check excludes the JSON that resolveFormat picks for agent mode.
  return f && f->changed && f->value() == "json";
}

lib::Error rejectJSON(lib::cmd::Command& c) {
  if (!explicitJSON()) return {};
  return UsageError("--json is not supported by '" + c.CommandPath() + "'");
}

bool userChoseFlag(lib::cmd::Command* c, std::string_view name) {
  if (!c) return true;
  lib::cmd::Flag* f = c->Flags().Lookup(name);
  return !f || f->changed;
}

}  // namespace cli
