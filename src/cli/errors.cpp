/*
 * Turns an error into what the process reports: a class name, an exit code and a JSON envelope
 * with an optional fix. The usage test comes first, then errorParts reads code and class from a
 * coded or platform error, and what is left counts as unknown with exit code 1. errorEnvelope
 * draws on these functions and reads a fix from the hint when the error brings none. The two
 * answers about such a fix come from classifyFix.
 */
#include "cli/errors.h"

#include <array>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "cli/traits.h"
#include "lib/text.h"
#include "ui/redact.h"

namespace cli {

// Goes by how the message starts, so a parser error loses its usage status once a wrapper puts its
// own text in front.
bool isParserUsageError(const lib::Error& e) {
  static constexpr std::array<std::string_view, 12> kPrefixes = {
      "unknown command",     "unknown flag",      "unknown shorthand flag",    "flag needs an argument",
      "required flag(s)",    "invalid argument",  "accepts ",                  "requires at least",
      "requires at most",    "if any flags in the group", "none of the flags in the group", "invalid --format",
  };
  if (!e) return false;
  std::string msg = e.Message();
  for (auto p : kPrefixes)
    if (msg.starts_with(p)) return true;
  return false;
}

bool isUsageError(const lib::Error& e) {
  if (!e) return false;
  if (e.Holds<UsageError>()) return true;
  // A coded error is ruled out before the text test, so a title that happens to begin with
  // "accepts " does not turn it into a usage error.
  if (IsCLIError(e)) return false;
  return isParserUsageError(e);
}

ErrorClass apiErrorClass(const std::string& cls) {
  if (cls == "server") return ErrorClass::Server;
  if (cls == "transient") return ErrorClass::Transient;
  // Any other word, the empty one included, counts as the user's error.
  return ErrorClass::User;
}

ErrorParts errorParts(const lib::Error& e) {
  if (auto c = e.As<CLIError>()) return {c->Code, c->Class, true};
  if (auto a = e.As<APIError>()) return {a->Code, apiErrorClass(a->Class), true};
  return {};
}

std::string errorClassName(const lib::Error& e) {
  if (isUsageError(e)) return "usage";
  ErrorParts p = errorParts(e);
  if (p.found) return ClassName(p.cls);
  return "unknown";
}

int ExitCodeFor(const lib::Error& e) {
  if (!e) return 0;
  // A silent error exits with the status of the error it holds: one around KQ-AUTH-009 gives 3.
  if (auto s = e.As<SilentError>()) return ExitCodeFor(s->cause);
  if (e.Matches(ErrSilent())) return 1;
  if (isUsageError(e)) return 2;
  ErrorParts p = errorParts(e);
  if (!p.found) return 1;
  const std::string& c = p.code;
  // The first match wins from here on, and the code's ending is tested before the transient class:
  // a Transient error with a code ending in -404 gives 4, not 5.
  if (c.starts_with("KQ-AUTH-")) return 3;
  if (c.ends_with("-403")) return 3;
  if (c == "KQ-FLAG-REMOVED" || p.cls == ErrorClass::Usage) return 2;
  if (c.ends_with("-404")) return 4;
  if (c.ends_with("-NOTFOUND")) return 4;
  if (p.cls == ErrorClass::Transient || c.starts_with("KQ-NET-")) return 5;
  return 1;
}

namespace {

lib::json::Value StringList(const std::vector<std::string>& v) {
  lib::json::Value a = lib::json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

lib::json::Value FixJSON(const ErrorFix& f) {
  lib::json::Value o = lib::json::Value::object();
  o["command"] = f.command;
  o["safe_to_run"] = f.safe_to_run;
  o["needs_human"] = f.needs_human;
  return o;
}

// Keeps the text before the first occurrence of sep.
std::string_view Before(std::string_view s, std::string_view sep) {
  auto i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

}  // namespace

// Gathers the fields by error type, then writes them. The keys class, error_code, exit_code and
// message are present in every envelope; the others appear only when they have something to say.
lib::json::Value errorEnvelope(const lib::Error& e) {
  std::string code = "KQ-UNKNOWN";
  std::string message, detail, hint;
  std::optional<ErrorFix> fix;
  std::vector<std::string> did_you_mean, valid_values;
  std::optional<Upstream> upstream;

  if (isUsageError(e)) {
    code = "KQ-CLI-USAGE";
    if (auto u = e.As<UsageError>()) {
      hint = u->Hint;
      did_you_mean = u->DidYouMean;
      valid_values = u->ValidValues;
    }
  }
  // The last branch sets only the message, so the code, hint and lists taken from a UsageError
  // above survive it.
  if (auto c = e.As<CLIError>()) {
    code = c->Code;
    message = c->Title;
    detail = c->Detail;
    hint = c->Hint;
    fix = c->Fix;
    did_you_mean = c->DidYouMean;
    valid_values = c->ValidValues;
  } else if (auto a = e.As<APIError>()) {
    // Everything a platform error carries came from a server: clean all of it, so no
    // server can put terminal escapes or a secret on the screen.
    code = a->Code;
    message = platformText(a->Title);
    hint = platformText(a->Hint);
    detail = platformText(a->Detail);
    if (a->upstream) {
      upstream = a->upstream;
      upstream->message = platformText(upstream->message);
    }
  } else {
    message = e.Message();
  }
  if (!fix) fix = fixFromHint(hint);

  // Keys in ascending byte order: the envelope is a map.
  lib::json::Value env = lib::json::Value::object();
  env["class"] = errorClassName(e);
  if (!detail.empty()) env["detail"] = detail;
  if (!did_you_mean.empty()) env["did_you_mean"] = StringList(did_you_mean);
  env["error_code"] = code;
  env["exit_code"] = ExitCodeFor(e);
  if (fix) env["fix"] = FixJSON(*fix);
  // A hint equal to the command would repeat the fix. One that says more, such as "tessarin
  // velmora setup (it installs the plugin)", is kept whole, since the fix holds only the command.
  if (!hint.empty() && (!fix || std::string(lib::TrimSpace(hint)) != fix->command)) env["hint"] = hint;
  env["message"] = message;
  if (upstream) {
    lib::json::Value u = lib::json::Value::object();
    if (!upstream->code.empty()) u["code"] = upstream->code;
    if (!upstream->message.empty()) u["message"] = upstream->message;
    u["status"] = upstream->status;
    if (!upstream->trace_id.empty()) u["trace_id"] = upstream->trace_id;
    env["upstream"] = std::move(u);
  }
  if (!valid_values.empty()) env["valid_values"] = StringList(valid_values);
  return env;
}

// Tells a line that must be filled in from one that can be run as it stands. Brackets, quotes, a
// dollar sign or an ellipsis are enough to count as an example.
bool isExampleLine(const std::string& line) {
  for (std::string_view mark : {"<", ">", "[", "]", "\u2026", "\"", "'", "`", "$", "..."}) {
    if (line.find(mark) != std::string::npos) return true;
  }
  std::string lower = lib::ToLower(line);
  for (std::string_view word : lib::Fields(lower)) {
    auto check = [](std::string_view w) { return w.starts_with("your") || w.find("example") != std::string_view::npos; };
    if (check(word)) return true;
    // The value behind the first = is judged by itself, which catches --org=your-org.
    if (auto eq = word.find('='); eq != std::string_view::npos && check(word.substr(eq + 1))) return true;
  }
  return false;
}

// Reads a command from the start of the hint's first line. "e.g. $ tessarin doctor   # checks"
// loses "e.g. ", then "$ ", then the text from # on, and leaves "tessarin doctor".
std::optional<ErrorFix> fixFromHint(const std::string& hint) {
  std::string_view s = lib::TrimSpace(hint);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  s = lib::TrimSpace(s);
  if (s.starts_with("e.g. ")) s.remove_prefix(5);
  if (s.starts_with("$ ")) s.remove_prefix(2);
  s = lib::TrimSpace(s);
  s = Before(s, "#");
  for (std::string_view sep : {", ", "; ", " (", " then ", " \u2014 "}) s = Before(s, sep);
  s = lib::TrimSpace(s);
  // The space in the second test keeps out a word such as tessarinx.
  if (s != "tessarin" && !s.starts_with("tessarin ")) return std::nullopt;
  std::string line(s);
  if (isExampleLine(line)) return std::nullopt;
  ErrorFix f;
  f.command = line;
  auto [safe, human] = classifyFix(line);
  f.safe_to_run = safe;
  f.needs_human = human;
  return f;
}

std::string withDidYouMean(const std::string& msg, const std::vector<std::string>& names) {
  if (names.empty()) return msg;
  std::string list;
  if (names.size() == 1) {
    list = names[0];
  } else {
    // Stops before the last name, which is joined with "or": a, b and c become "a, b or c".
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      if (i) list += ", ";
      list += names[i];
    }
    list += " or " + names.back();
  }
  std::string base = msg;
  // Takes off one full stop only, so that the question continues the sentence.
  if (base.ends_with(".")) base.pop_back();
  return base + " \u00b7 did you mean " + list + "?";
}

// The text in what opens the title's sentence, so it has to come without a full stop of its own.
CLIError agentPromptCLIError(const std::string& what) {
  CLIError e = NewUserError("KQ-AGENT-001", what + ", and agent mode never prompts.");
  agentenv::Detection d = agentenv::Detect();
  if (d.on && !d.variable.empty()) {
    e.Detail = fmt::format(
        "Agent mode is on because {} is set. If you are at this terminal yourself, run it with TESSARIN_AGENT=0.",
        d.variable);
  }
  return e;
}

// The numbers are repeated from ExitCodeFor; a status added there needs a row here.
const std::vector<std::pair<int, std::string>>& ExitCodeTable() {
  static const std::vector<std::pair<int, std::string>> t = {
      {0, "success"},
      {1, "general failure"},
      {2, "usage error: bad flags or arguments, unknown command"},
      {3, "authentication required or forbidden (KQ-AUTH-*)"},
      {4, "the requested resource was not found"},
      {5, "transient failure (network, timing); retrying may work"},
  };
  return t;
}

}  // namespace cli
