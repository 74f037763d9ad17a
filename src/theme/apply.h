// Applying the theme and the motion setting for one run. The frame gathers the inputs
// (the --theme flag, both settings files, the environment, the terminal) and calls
// ApplyTheme in the pre-run; it turns a theme error into its coded error with
// DescribeError.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "theme/style.h"
#include "theme/theme.h"

namespace theme {

// --- reduced motion ------------------------------------------------------------------

struct MotionForce {
  bool forced = false;
  // "TESSARIN_REDUCED_MOTION", "CI" or "agent"; empty when not forced.
  std::string reason;
};

// Whether the surroundings force reduced motion, first match wins: a
// TESSARIN_REDUCED_MOTION that is set and none of "0", "false", "no"; a non-empty CI;
// a detected coding agent. An empty lookup reads the process environment.
MotionForce MotionForced(const Getenv& getenv = nullptr);

// The process-wide reduced-motion mark: off at start, set for the rest of the run.
bool ReducedMotion();
void SetReducedMotion(bool on);

struct MotionInputs {
  Getenv getenv;                              // empty: the process environment
  std::optional<std::string> project_motion;  // ui.motion of the project file, when present
  std::string project_source;
  std::optional<std::string> user_motion;  // ui.motion of the user file, when present
  std::string user_source;
};

struct MotionSetting {
  std::string value;   // lower-cased; "on" by default
  std::string source;  // "env", "project", "user" or "default"
  std::string from;    // the forcing reason or the file's path; empty for the default
};

MotionSetting MotionChoice(const MotionInputs& in);

// --- applying the theme ----------------------------------------------------------------

struct ApplyInputs {
  std::string flag;  // --theme, empty when not given
  std::string project_theme, project_mode, project_source;
  std::string user_theme, user_mode, user_source;
  std::optional<std::string> project_motion, user_motion;
  bool no_color = false;           // --no-color (on in agent mode)
  bool json_output = false;        // the output format is "json"
  bool stdout_is_terminal = false;
  Getenv getenv;                   // empty: the process environment
  // The colour depth of standard output; empty: DetectProfile(getenv).
  std::optional<Profile> profile;
  std::function<bool()> is_dark;   // the terminal's background query; may be empty
};

// The resolution inputs of a run: colour capable only when the output is not JSON,
// standard output is a terminal and its profile shows more than plain text.
ResolveInputs ThemeInputs(const ApplyInputs& in);

// Sets the reduced-motion mark when the motion setting is "reduced", resolves the
// theme and makes it current. On a theme error the current theme becomes mono without
// colour and the UnknownError or InvalidModeError is returned.
lib::Error ApplyTheme(const ApplyInputs& in);

// The parts of the coded error that stands for a theme error.
struct ErrorDescription {
  std::string code;   // "KQ-CFG-003" or "KQ-CFG-004"
  bool usage = false; // a bad flag (exit code 2) rather than a bad setting
  std::string title;
  std::string detail;
  std::string hint;
  std::vector<std::string> did_you_mean;
  std::vector<std::string> valid;
};

// The coded form of an UnknownError or InvalidModeError in err's chain; nullopt for
// any other error.
std::optional<ErrorDescription> DescribeError(const lib::Error& err);

}  // namespace theme
