/*
 * Edits and inspects the telemetry part of a settings document held as text. Merge and Unmerge
 * parse the text, change the document and encode it again, while Configured, LogsConfigured and
 * Overrides only read it. They share one table of required variables, built by Env from the base
 * address, so setting, checking and removing agree on names and values. Values are compared as
 * text through AsString, whatever their JSON type. Merge collects every conflict before it changes
 * anything.
 */
#include "telemetrysettings/claude.h"

#include <fmt/format.h>

#include <map>

#include "guard/install.h"
#include "lib/text.h"

namespace telemetrysettings {

namespace {

constexpr std::string_view kHelperKey = "otelHeadersHelper";
// This variable is not in the Env table: Merge checks it for a conflict but never sets it, and
// Unmerge leaves it alone.
constexpr std::string_view kEndpointKey = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kLegacyHelper = "velmora-otel-headers.py";

std::string TrimBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A present value that is replaced without complaint.
bool Tolerated(std::string_view key, std::string_view value) {
  // Merge raises no conflict for these two and then overwrites them: "none" becomes "otlp" and
  // "delta" becomes "cumulative".
  return (key == "OTEL_LOGS_EXPORTER" && value == "none") ||
         (key == "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE" && value == "delta");
}

// A content switch never causes a conflict in Merge; whatever value it has is replaced by "0".
bool IsContentKey(std::string_view key) {
  for (const std::string& k : ContentKeys()) {
    if (k == key) return true;
  }
  return false;
}

// The result points into the object, so it is not to be used after that entry is erased.
const lib::json::Value* Member(const lib::json::Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool IsLegacyHelper(const lib::json::Value& document) {
  const lib::json::Value* h = Member(document, kHelperKey);
  return h && AsString(*h).find(kLegacyHelper) != std::string::npos;
}

// The parsed document and its env (nullptr when absent) for the readers, which answer
// "no" to anything they cannot read.
struct EnvRead {
  lib::json::Value document;
  // Points into document's own contents, so a copied EnvRead would still refer to the original's.
  const lib::json::Value* env = nullptr;
};
std::optional<EnvRead> ReadEnv(std::string_view settings) {
  auto doc = ParseSettings(settings);
  if (!doc) return std::nullopt;
  EnvRead r{std::move(*doc)};
  auto env = EnvOf(r.document);
  if (!env) return std::nullopt;
  // A null env means a readable document without one; nullopt means that the settings or their env
  // could not be read.
  r.env = *env;
  return r;
}

// A null env holds nothing, so the answer is then false for any non-empty list.
bool AllHeld(const lib::json::Value* env, const std::vector<std::pair<std::string, std::string>>& want) {
  for (const auto& [k, v] : want) {
    const lib::json::Value* got = env ? Member(*env, k) : nullptr;
    if (!got || AsString(*got) != v) return false;
  }
  return true;
}

}  // namespace

lib::Result<lib::json::Value> ParseSettings(std::string_view text) {
  return guard::ParseSettingsObject(text, "settings are not valid JSON (fix or move the file first)",
                                    "settings must be a JSON object");
}

// A missing env is a success with a null pointer, which callers must tell apart from the error.
// Otherwise the pointer allows changes in place, as Unmerge does.
lib::Result<lib::json::Value*> EnvOf(lib::json::Value& document) {
  auto it = document.find("env");
  if (it == document.end()) return static_cast<lib::json::Value*>(nullptr);
  if (!it->is_object()) return lib::Fail(lib::Err("\"env\" in settings is not an object"));
  return &*it;
}

lib::Result<std::string> EncodeSettings(const lib::json::Value& document) { return guard::EncodeSettings(document); }

bool SameJSON(std::string_view a, std::string_view b) { return guard::SameJSON(a, b); }

std::string AsString(const lib::json::Value& v) {
  // Strings go first because dumping them as JSON would add quotes, and no comparison would match.
  if (v.is_string()) return v.get<std::string>();
  if (lib::json::IsNumber(v)) return lib::json::NumberText(v);
  // A JSON true therefore counts as the required text "true".
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return lib::json::Dump(v, {.escape_html = false, .sort_keys = true});
}

std::vector<std::pair<std::string, std::string>> Env(std::string_view base) {
  std::string b = TrimBase(base);
  // The map yields the byte order of names that callers rely on. Nine entries here and the five
  // content switches make 14.
  std::map<std::string, std::string> m{
      {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
      {"OTEL_METRICS_EXPORTER", "otlp"},
      {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"},
      {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "cumulative"},
      {"OTEL_METRICS_INCLUDE_SESSION_ID", "true"},
      {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", b + "/v1/otlp/v1/metrics"},
      {"OTEL_LOGS_EXPORTER", "otlp"},
      {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/protobuf"},
      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", b + "/v1/otlp/v1/logs"},
  };
  for (const std::string& k : ContentKeys()) m[k] = "0";
  return {m.begin(), m.end()};
}

bool IsLogsKey(std::string_view key) {
  // The first prefix covers OTEL_LOGS_EXPORTER and the five content switches, the second the logs
  // protocol and endpoint. The six others count as metrics variables in Configured.
  return key.starts_with("OTEL_LOG") || key.starts_with("OTEL_EXPORTER_OTLP_LOGS_");
}

std::vector<std::pair<std::string, std::string>> LogsEnv(std::string_view base) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& kv : Env(base)) {
    if (IsLogsKey(kv.first)) out.push_back(std::move(kv));
  }
  return out;
}

const std::vector<std::string>& ContentKeys() {
  static const std::vector<std::string> keys{"OTEL_LOG_USER_PROMPTS", "OTEL_LOG_ASSISTANT_RESPONSES",
                                             "OTEL_LOG_RAW_API_BODIES", "OTEL_LOG_TOOL_CONTENT",
                                             "OTEL_LOG_TOOL_DETAILS"};
  return keys;
}

std::string ShellQuote(std::string_view path) { return guard::ShellWord(path); }

bool IsOurHelper(std::string_view command) {
  std::string_view c = lib::TrimSpace(command);
  // The leading space means that something must come before these words: after trimming, "velmora
  // telemetry headers" alone does not match. The script name may stand anywhere in the command.
  return c.ends_with(" velmora telemetry headers") || command.find(kLegacyHelper) != std::string_view::npos;
}

std::string ConflictError::Message() const {
  std::string out = "Claude Code settings already configure telemetry differently: ";
  for (std::size_t i = 0; i < Conflicts.size(); ++i) {
    if (i) out += "; ";
    out += Conflicts[i];
  }
  return out;
}

lib::Result<MergeResult> Merge(std::string_view settings, std::string_view base, std::string_view helper) {
  auto doc = ParseSettings(settings);
  if (!doc) return lib::Fail(doc.error());
  auto present = EnvOf(*doc);
  if (!present) return lib::Fail(present.error());
  // The loop below edits a copy, which is put back into the document once all values are set.
  lib::json::Value env = *present ? **present : lib::json::Value::object();
  const std::string b = TrimBase(base);
  const auto want = Env(b);

  std::vector<std::string> conflicts;
  for (const auto& [k, v] : want) {
    const lib::json::Value* got = Member(env, k);
    if (!got) continue;
    std::string text = AsString(*got);
    if (text == v || Tolerated(k, text) || IsContentKey(k)) continue;
    conflicts.push_back(fmt::format("env.{} is {} (Velmora needs {})", k, lib::Quote(text), lib::Quote(v)));
  }
  // The general endpoint passes only if it equals the trimmed base plus "/v1/otlp"; even a
  // trailing slash makes it a conflict.
  if (const lib::json::Value* ep = Member(env, kEndpointKey); ep && AsString(*ep) != b + "/v1/otlp") {
    conflicts.push_back(
        fmt::format("env.OTEL_EXPORTER_OTLP_ENDPOINT is {} (exports to another collector)", lib::Quote(AsString(*ep))));
  }
  if (const lib::json::Value* h = Member(*doc, kHelperKey); h && !IsOurHelper(AsString(*h))) {
    conflicts.push_back(fmt::format("otelHeadersHelper is {}", lib::Quote(AsString(*h))));
  }
  // Nothing has been modified up to here, so a failure reports the complete list and yields no
  // partly merged text.
  if (!conflicts.empty()) return lib::Fail(ConflictError(std::move(conflicts)));

  // Must be read before the helper is overwritten below. With the old script in place every
  // variable is listed as added, even one that already held its value.
  const bool legacy = IsLegacyHelper(*doc);
  MergeResult r;
  for (const auto& [k, v] : want) {
    const lib::json::Value* got = Member(env, k);
    if (!got || AsString(*got) != v || legacy) r.added.push_back("env." + k);
    // Also written when the texts agree, so a number 1 turns into the string "1" without being
    // listed in added.
    env[k] = v;
  }
  // One of our own helper commands with a different path is replaced too, but not listed as added.
  if (!Member(*doc, kHelperKey) || legacy) r.added.emplace_back(kHelperKey);
  (*doc)[std::string(kHelperKey)] = std::string(helper);
  (*doc)["env"] = std::move(env);
  auto text = EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  r.changed = !SameJSON(settings, *text);
  r.text = std::move(*text);
  return r;
}

lib::Result<UnmergeResult> Unmerge(std::string_view settings, std::string_view base,
                                   const std::optional<std::vector<std::string>>& recorded) {
  auto doc = ParseSettings(settings);
  if (!doc) return lib::Fail(doc.error());
  // Starting from the input's own text lets every early return hand back the same bytes,
  // formatting included.
  UnmergeResult r{std::string(settings), {}};
  if (doc->empty()) return r;
  auto present = EnvOf(*doc);
  if (!present) return lib::Fail(present.error());
  // Without a record every name may go; with one, only the listed names, in the form that Merge's
  // added uses.
  auto may = [&](std::string_view name) {
    if (!recorded) return true;
    for (const std::string& k : *recorded) {
      if (k == name) return true;
    }
    return false;
  };
  std::vector<std::string> removed;
  if (lib::json::Value* env = *present) {
    for (const auto& [k, v] : Env(base)) {
      auto it = env->find(k);
      // A variable changed since the merge stays: with OTEL_LOGS_EXPORTER now "none", it is not
      // ours to remove.
      if (it == env->end() || AsString(*it) != v || !may("env." + k)) continue;
      env->erase(it);
      removed.push_back("env." + k);
    }
    if (env->empty()) doc->erase("env");
  }
  // Unlike the variables, the helper is recognised by its form and not by an exact text, so one
  // with another path goes as well.
  if (auto it = doc->find(std::string(kHelperKey)); it != doc->end() && IsOurHelper(AsString(*it)) && may(kHelperKey)) {
    doc->erase(it);
    removed.emplace_back(kHelperKey);
  }
  // If env was already empty, it was erased from the document above, but that alone does not count
  // as a change and the input is returned.
  if (removed.empty()) return r;
  auto text = EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  r.text = std::move(*text);
  r.removed = std::move(removed);
  return r;
}

ConfiguredResult Configured(std::string_view settings, std::string_view base) {
  auto r = ReadEnv(settings);
  if (!r) return {};
  ConfiguredResult out;
  // Reported even when telemetry turns out to be off, so the caller can show a foreign helper.
  if (const lib::json::Value* h = Member(r->document, kHelperKey)) out.helper = AsString(*h);
  std::vector<std::pair<std::string, std::string>> metrics;
  for (auto& kv : Env(base)) {
    // Leaving the logs variables out lets metrics count as on while logs are missing or set
    // differently.
    if (!IsLogsKey(kv.first)) metrics.push_back(std::move(kv));
  }
  out.on = AllHeld(r->env, metrics) && Member(r->document, kHelperKey) && IsOurHelper(out.helper);
  return out;
}

bool LogsConfigured(std::string_view settings, std::string_view base) {
  auto r = ReadEnv(settings);
  return r && AllHeld(r->env, LogsEnv(base));
}

std::vector<std::string> Overrides(std::string_view settings) {
  auto r = ReadEnv(settings);
  std::vector<std::string> out;
  if (!r || !r->env) return out;
  for (const std::string& k : ContentKeys()) {
    // An absent switch is not reported, but any text other than "0" is, including "false" and the
    // empty string.
    if (const lib::json::Value* v = Member(*r->env, k); v && AsString(*v) != "0") {
      out.push_back(fmt::format("{} is {}", k, lib::Quote(AsString(*v))));
    }
  }
  if (const lib::json::Value* v = Member(*r->env, "OTEL_LOGS_EXPORTER"); v && AsString(*v) != "otlp") {
    out.push_back(fmt::format("OTEL_LOGS_EXPORTER is {}", lib::Quote(AsString(*v))));
  }
  return out;
}

}  // namespace telemetrysettings
