/*
 * Turns the gathered inputs of a run into two process-wide settings, the current theme and the
 * reduced-motion mark. ApplyTheme decides motion first through MotionChoice, then resolves what
 * ThemeInputs passes on; a failure installs a plain theme and goes back to the caller, who can
 * have DescribeError word it. Environment reads go through one lookup, with the process
 * environment standing in for an empty one.
 */
#include "theme/apply.h"

#include <atomic>
#include <string_view>

#include "lib/text.h"

namespace theme {

namespace {

std::atomic<bool> g_reduced_motion{false};

const Getenv& OrProcess(const Getenv& getenv) {
  return getenv ? getenv : agentenv::ProcessLookup();
}

std::string Get(const Getenv& getenv, std::string_view name) {
  const Getenv& g = OrProcess(getenv);
  if (!g) return {};
  auto v = g(name);
  return v ? *v : std::string();
}

std::string Norm(std::string_view s) { return lib::ToLower(lib::TrimSpace(s)); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

MotionForce MotionForced(const Getenv& getenv) {
  const std::string v = Norm(Get(getenv, "TESSARIN_REDUCED_MOTION"));
  // Case and outer blanks are ignored, so " No " counts as no, but "off" is not on the list and
  // forces. An off word does not overrule CI or an agent; it only passes the decision on.
  if (!v.empty() && v != "0" && v != "false" && v != "no") {
    return {true, "TESSARIN_REDUCED_MOTION"};
  }
  // Any non-empty value counts, even "false".
  if (!Get(getenv, "CI").empty()) return {true, "CI"};
  if (agentenv::Detect(OrProcess(getenv)).on) return {true, "agent"};
  return {};
}

bool ReducedMotion() { return g_reduced_motion.load(); }
void SetReducedMotion(bool on) { g_reduced_motion.store(on); }

MotionSetting MotionChoice(const MotionInputs& in) {
  if (MotionForce f = MotionForced(in.getenv); f.forced) return {"reduced", "env", f.reason};
  // Presence decides, not content: an empty project value still hides the user's.
  if (in.project_motion) return {Norm(*in.project_motion), "project", in.project_source};
  if (in.user_motion) return {Norm(*in.user_motion), "user", in.user_source};
  return {"on", "default", ""};
}

ResolveInputs ThemeInputs(const ApplyInputs& in) {
  ResolveInputs r;
  r.flag = in.flag;
  r.project_theme = in.project_theme;
  r.project_mode = in.project_mode;
  r.project_source = in.project_source;
  r.user_theme = in.user_theme;
  r.user_mode = in.user_mode;
  r.user_source = in.user_source;
  r.no_color = in.no_color;
  r.getenv = OrProcess(in.getenv);
  const Profile profile = in.profile ? *in.profile : DetectProfile(r.getenv);
  r.color_capable = !in.json_output && in.stdout_is_terminal && profile != Profile::Ascii;
  r.is_dark = in.is_dark;
  return r;
}

lib::Error ApplyTheme(const ApplyInputs& in) {
  MotionInputs motion{in.getenv, in.project_motion, in.project_source, in.user_motion,
                      in.user_source};
  // Only ever switches the mark on, and does so before the theme can fail, so a bad theme name
  // does not bring motion back.
  if (MotionChoice(motion).value == "reduced") SetReducedMotion(true);

  lib::Result<Theme> t = Resolve(ThemeInputs(in));
  if (t) {
    SetCurrent(*t);
    return {};
  }
  // Never half-coloured: a theme that cannot be used leaves plain text behind.
  SetCurrent(New(MustLookup("mono"), Mode::Dark, false));
  return t.error();
}

std::optional<ErrorDescription> DescribeError(const lib::Error& err) {
  if (const auto* e = err.As<UnknownError>()) {
    ErrorDescription d;
    const std::vector<std::string> names = Names();
    d.code = "KQ-CFG-003";
    // Only the flag is a usage error; the same name from a variable or a file is a bad setting.
    d.usage = e->source == "--theme";
    d.title = "Unknown theme " + lib::Quote(e->name) + ".";
    d.detail = "Set by " + e->source + ".";
    d.hint = "Use one of: " + JoinNames(names) + "\n  e.g. tessarin --theme tide";
    d.did_you_mean = lib::ClosestNames(e->name, names);
    d.valid = names;
    return d;
  }
  if (const auto* e = err.As<InvalidModeError>()) {
    ErrorDescription d;
    const std::vector<std::string> modes = {"auto", "light", "dark"};
    d.code = "KQ-CFG-004";
    d.title = "Invalid theme mode " + lib::Quote(e->value) + ".";
    // An empty source stands for the mode variable.
    d.detail = "Set by " + (e->source.empty() ? std::string("TESSARIN_THEME_MODE") : e->source) + ".";
    d.hint = "Use auto, light or dark. auto follows the terminal background.";
    d.did_you_mean = lib::ClosestNames(e->value, modes);
    d.valid = modes;
    return d;
  }
  return std::nullopt;
}

}  // namespace theme
