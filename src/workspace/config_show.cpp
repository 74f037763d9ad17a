// The report of `config show`: collecting it and its JSON form.
#include "workspace/config_show.h"

#include <filesystem>
#include <system_error>

#include "theme/apply.h"
#include "theme/theme.h"

namespace workspace {

namespace {


using lib::json::Value;

// Keeps a key in the output when its value is unset, as null, so that scripts can tell unset from
// zero: a port of 0 is written as 0. Both arms are made a Value because the conditional needs one
// common type.
template <class T>
Value OrNull(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// The "from" key is written only when there is something to name, so a default value gives just
// "value" and "source". Readers of the JSON must treat "from" as optional.
Value ResolvedJSON(const resolvedSetting& s) {
  Value v = Value::object();
  v["value"] = s.value;
  v["source"] = s.source;
  if (!s.from.empty()) v["from"] = s.from;
  return v;
}

resolvedSetting FromMotion(const theme::MotionSetting& m) { return {m.value, m.source, m.from}; }

}  // namespace

// Writes the report for scripts, with absent parts left out rather than written empty. The reasons
// for ignored files are not written; configDoc alone shows those. Adding keys in another place may
// change the order that the header promises.
Value configShowJSON::ToJSON() const {
  Value v = Value::object();
  v["cwd"] = cwd;
  if (!project_root.empty()) v["project_root"] = project_root;
  if (!config_path.empty()) v["config_path"] = config_path;
  v["loaded"] = loaded;
  if (project) {
    // The settings' own field names, capitalised, so that scripts see the same names
    // as the other reports of these sections; an unset value is null.
    if (const auto& m = project->mock) {
      v["mock"] = {{"Port", OrNull(m->port)}, {"Host", OrNull(m->host)}, {"Scenario", OrNull(m->scenario)},
                   {"Vendor", OrNull(m->vendor)}};
    }
    if (const auto& l = project->local) {
      v["local"] = {{"Port", OrNull(l->port)}, {"Host", OrNull(l->host)}, {"Domain", OrNull(l->domain)}};
    }
    if (const auto& r = project->receiver) {
      v["receiver"] = {{"Port", OrNull(r->port)}, {"Host", OrNull(r->host)}, {"Out", OrNull(r->out)}};
    }
    if (const auto& s = project->scenarios) v["scenarios"] = {{"Dir", OrNull(s->dir)}};
    // Unlike the sections above, an unset key here is left out instead of being null, and the
    // names are lower case. A ui section with nothing set still gives an empty object.
    if (const auto& u = project->ui) {
      Value ui = Value::object();
      if (u->theme) ui["theme"] = *u->theme;
      if (u->mode) ui["mode"] = *u->mode;
      if (u->motion) ui["motion"] = *u->motion;
      v["ui"] = std::move(ui);
    }
  }
  if (platform && !platform->Empty()) {
    Value p = Value::object();
    // Writes an identifier and, beside it, its origin: "org" is joined by "org_from". An empty
    // identifier drops both keys, so an origin never appears without its value.
    auto put = [&p](const char* key, const std::string& value, const std::string& from) {
      if (value.empty()) return;
      p[key] = value;
      if (!from.empty()) p[std::string(key) + "_from"] = from;
    };
    put("org", platform->org, platform->org_from);
    put("tenant", platform->tenant, platform->tenant_from);
    put("project", platform->project, platform->project_from);
    v["platform"] = std::move(p);
  }
  if (!user_config_path.empty()) v["user_config_path"] = user_config_path;
  v["user_loaded"] = user_loaded;
  // The keys are flat names with a dot in them, not nested objects. Motion is written
  // unconditionally, so "resolved" is never empty, even when theme and mode are absent.
  Value resolved = Value::object();
  if (theme) resolved["ui.theme"] = ResolvedJSON(*theme);
  if (mode) resolved["ui.mode"] = ResolvedJSON(*mode);
  resolved["ui.motion"] = ResolvedJSON(motion);
  v["resolved"] = std::move(resolved);
  return v;
}

// Fills the report in three steps: the files in effect, the platform identifiers, then the
// appearance settings. The last step needs r.project and r.loaded from the first, so it has to
// stay behind it.
configShowJSON collectConfigShowFrom(const ConfigShowInputs& in) {
  configShowJSON r;
  const config::LoadedSettings& st = in.settings;
  r.cwd = in.cwd;
  // The root is looked up separately from the loaded settings, so a root can be present while
  // loaded is false. An empty string stands for no root, and an empty cwd skips the search.
  if (!in.cwd.empty()) r.project_root = config::FindProjectRoot(in.cwd).value_or("");
  r.loaded = st.project.has_value();
  if (r.loaded) {
    r.config_path = st.project_path;
    r.project = st.project;
  }
  r.user_config_path = st.user_path;
  r.user_loaded = st.user.has_value();
  r.project_ignored = st.project_ignored;
  r.project_ignored_path = st.project_ignored_path;
  r.user_ignored = st.user_ignored;

  platformShow p;
  auto fill = [](std::string_view key, std::string& value, std::string& from) {
    config::Setting s = config::PlatformSetting(key);
    value = s.value;
    from = s.path;
  };
  fill("org", p.org, p.org_from);
  fill("tenant", p.tenant, p.tenant_from);
  fill("project", p.project, p.project_from);
  // The optional stays unset when all three identifiers are empty, which leaves the platform part
  // out of both the text and the JSON.
  if (!p.Empty()) r.platform = p;

  // One lookup serves both the theme and the motion choice below, so the two are resolved against
  // the same environment.
  const agentenv::Lookup env = in.getenv ? in.getenv : agentenv::ProcessLookup();
  const std::optional<config::UIConfig> project_ui = r.project ? r.project->ui : std::nullopt;
  const std::optional<config::UIConfig> user_ui = st.user ? st.user->ui : std::nullopt;
  const std::string project_source = r.loaded ? st.project_path : "";

  theme::ApplyInputs ai;
  ai.flag = in.theme_flag;
  if (project_ui) {
    // An unset theme or mode is passed on as an empty string, whereas motion is handed over
    // further down without that conversion.
    ai.project_theme = project_ui->theme.value_or("");
    ai.project_mode = project_ui->mode.value_or("");
  }
  ai.project_source = project_source;
  if (user_ui) {
    ai.user_theme = user_ui->theme.value_or("");
    ai.user_mode = user_ui->mode.value_or("");
  }
  ai.user_source = st.user_path;
  ai.no_color = in.no_color;
  ai.getenv = env;
  ai.profile = theme::Profile::Ascii;  // only the choice is read, never the colours
  theme::ThemeChoice choice;
  // A true result means the choice failed. Theme and mode are set together or not at all, and the
  // report goes on without them rather than failing.
  if (!theme::Choose(theme::ThemeInputs(ai), choice)) {
    r.theme = resolvedSetting{choice.theme, choice.theme_source, choice.theme_from};
    r.mode = resolvedSetting{choice.mode, choice.mode_source, choice.mode_from};
  }

  // Motion is resolved outside the theme check, so a failed theme choice does not cost the report
  // its motion setting.
  theme::MotionInputs mi;
  mi.getenv = env;
  if (project_ui) mi.project_motion = project_ui->motion;
  mi.project_source = project_source;
  if (user_ui) mi.user_motion = user_ui->motion;
  mi.user_source = st.user_path;
  r.motion = FromMotion(theme::MotionChoice(mi));
  return r;
}

}  // namespace workspace
