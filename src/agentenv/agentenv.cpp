#include "agentenv/agentenv.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace agentenv {
namespace {

constexpr std::array<Marker, 6> kMarkers{{
    {"CLAUDECODE", "set to 1 by Claude Code in the shells it spawns"},
    {"CLAUDE_CODE_ENTRYPOINT", "set by Claude Code to how it was launched"},
    {"CURSOR_AGENT", "set to 1 by Cursor's agent terminal"},
    {"CODEX_SANDBOX", "set by OpenAI Codex when it runs commands in its sandbox"},
    {"GEMINI_CLI", "set to 1 by Gemini CLI's shell tool"},
    {"COPILOT_AGENT", "set by GitHub Copilot's coding agent"},
}};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ReadProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ValueOf(const Lookup& lookup, std::string_view name) {
  const Lookup& f = lookup ? lookup : ProcessLookup();
  if (!f) return {};
  return f(name).value_or(std::string());
}

}  // namespace

std::span<const Marker> Markers() { return kMarkers; }

bool Truthy(std::string_view text) {
  std::string v(Trim(text));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v.empty() || v == "0" || v == "false" || v == "off" || v == "no");
}

Detection Detect(const Lookup& lookup) {
  std::string forced(Trim(ValueOf(lookup, kForceVariable)));
  if (!forced.empty()) {
    if (Truthy(forced)) return {true, std::string(kForceVariable)};
    return {};
  }
  for (const Marker& m : kMarkers) {
    if (Truthy(ValueOf(lookup, m.name))) return {true, std::string(m.name)};
  }
  return {};
}

bool AnySet(const Lookup& lookup) {
  for (const Marker& m : kMarkers) {
    if (!ValueOf(lookup, m.name).empty()) return true;
  }
  return false;
}

Lookup& ProcessLookup() {
  static Lookup lookup = ReadProcessEnv;
  return lookup;
}

ScopedLookup::ScopedLookup(Lookup replacement) : saved_(std::move(ProcessLookup())) {
  ProcessLookup() = std::move(replacement);
}

ScopedLookup::~ScopedLookup() { ProcessLookup() = std::move(saved_); }

}  // namespace agentenv
