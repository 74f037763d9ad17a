// Data actions from the detectors' findings, their locations and their filters.
#include "guard/data.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/text.h"

namespace guard {

ScanFunc& Scanner() {
  static ScanFunc f = [](std::string_view text) { return Scan(text); };
  return f;
}

ScopedScanner::ScopedScanner(ScanFunc f) : saved_(std::move(Scanner())) { Scanner() = std::move(f); }
ScopedScanner::~ScopedScanner() { Scanner() = std::move(saved_); }

std::string FindingLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"private_key", "private key block"},
      {"aws_access_key", "AWS access key ID"},
      {"aws_secret_key", "AWS secret access key"},
      {"github_token", "GitHub token"},
      {"stripe_key", "Stripe secret key"},
      {"stripe_webhook_secret", "Stripe webhook signing secret"},
      {"slack_token", "Slack token"},
      {"slack_webhook", "Slack webhook URL"},
      {"anthropic_key", "Anthropic API key"},
      {"openai_key", "OpenAI API key"},
      {"google_api_key", "Google API key"},
      {"linear_key", "Linear API key"},
      {"npm_token", "npm token"},
      {"gitlab_token", "GitLab token"},
      {"jwt", "JWT"},
      {"database_url", "database URL with a password"},
      {"credential_assignment", "password or API key assignment"},
      {"high_entropy", "high-entropy token (possible secret)"},
      {"email", "email address"},
      {"phone", "phone number"},
  };
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return std::string(label);
  }
  return std::string(kind);
}

std::vector<Located> Locate(std::string_view text, const std::vector<Finding>& findings, std::string_view prefix) {
  std::vector<Located> out;
  out.reserve(findings.size());
  std::size_t so_far = 0;
  std::size_t prev_end = 0;
  for (const Finding& f : findings) {
    // Scan promises ordered, non-overlapping findings inside the text; a finding that
    // breaks that is placed as well as it can be rather than read out of bounds.
    std::size_t start = std::clamp(f.Start, prev_end, text.size());
    std::size_t end = std::clamp(f.End, start, text.size());
    std::size_t before = lib::RuneCount(text.substr(prev_end, start - prev_end));
    std::size_t inside = lib::RuneCount(text.substr(start, end - start));
    std::size_t first = so_far + before + 1;
    std::size_t last = so_far + before + inside;
    std::string at = fmt::format("characters {}–{}", first, last);
    if (!prefix.empty()) at = std::string(prefix) + ", " + at;
    out.push_back({f, std::move(at)});
    so_far = last;
    prev_end = end;
  }
  return out;
}

std::string AtText(const std::vector<Located>& group) {
  std::string out;
  for (std::size_t i = 0; i < group.size() && i < 3; ++i) {
    if (i) out += "; ";
    out += group[i].at;
  }
  if (group.size() > 3) out += fmt::format("; and {} more", group.size() - 3);
  return out;
}

std::vector<Action> DataActions(const std::vector<Located>& found, const Fields& base) {
  std::map<std::string, std::vector<Located>> groups;  // ascending byte order of kinds
  for (const Located& l : found) groups[l.finding.Kind].push_back(l);
  std::vector<Action> out;
  out.reserve(groups.size());
  for (auto& [kind, group] : groups) {
    Action a;
    a.fields = base;
    a.fields["kind"] = kind;
    a.fields["count"] = std::to_string(group.size());
    a.fields["at"] = AtText(group);
    a.kind = group.front().finding.Category == "personal" ? "data.personal" : "data.secret";
    a.found = std::move(group);
    out.push_back(std::move(a));
  }
  return out;
}

bool IsDataAction(const Action& a) { return a.kind == "data.secret" || a.kind == "data.personal"; }

bool GlobMatch(std::string_view pattern, std::string_view value) {
  return pattern == "*" || DeepMatch(pattern, value);
}

bool AllowValue(const Config& c, const Finding& f) {
  for (const std::string& p : c.allow_values) {
    if (GlobMatch(p, f.text)) return true;
  }
  return false;
}

std::vector<Action> FilterFound(std::vector<Action> actions, const DropFunc& drop) {
  std::vector<Action> out;
  out.reserve(actions.size());
  for (Action& a : actions) {
    if (!IsDataAction(a)) {
      out.push_back(std::move(a));
      continue;
    }
    std::vector<Located> kept;
    for (const Located& l : a.found) {
      if (!drop(a, l)) kept.push_back(l);
    }
    if (kept.empty()) continue;
    if (kept.size() == a.found.size()) {
      out.push_back(std::move(a));
      continue;
    }
    Fields base = a.fields;
    base.erase("kind");
    base.erase("count");
    base.erase("at");
    for (Action& rebuilt : DataActions(kept, base)) out.push_back(std::move(rebuilt));
  }
  return out;
}

std::vector<Action> ApplyAllow(const Config& c, std::vector<Action> actions) {
  if (c.allow_values.empty()) return actions;
  return FilterFound(std::move(actions), [&c](const Action&, const Located& l) { return AllowValue(c, l.finding); });
}

void WalkStrings(const lib::json::Value& v, const std::string& path, const StringVisit& visit) {
  if (v.is_string()) {
    visit(path, v.get_ref<const std::string&>());
    return;
  }
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* k : keys) {
      WalkStrings(v.at(*k), path.empty() ? *k : path + "." + *k, visit);
    }
    return;
  }
  if (v.is_array()) {
    std::size_t i = 0;
    for (const auto& e : v) WalkStrings(e, fmt::format("{}[{}]", path, i++), visit);
  }
}

std::string Squash(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

namespace {

constexpr std::string_view kDocumentServerWords[] = {"docs",   "doc",   "documents", "sheets",   "sheet",
                                                     "slides", "drive", "forms",     "workspace"};

bool IsDocumentServerWord(std::string_view w) {
  return std::find(std::begin(kDocumentServerWords), std::end(kDocumentServerWords), w) !=
         std::end(kDocumentServerWords);
}

}  // namespace

bool IsDocumentServer(std::string_view server) {
  std::string lower = lib::AsciiLower(server);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < lower.size()) {
    auto word_byte = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lower.size() && !word_byte(lower[i])) ++i;
    std::size_t j = i;
    while (j < lower.size() && word_byte(lower[j])) ++j;
    if (j > i) words.push_back(std::string_view(lower).substr(i, j - i));
    i = j;
  }
  bool google = false, doc_word = false;
  for (std::string_view w : words) {
    for (std::string_view named : {"figma", "gdrive", "gdocs", "gsheets", "gslides", "gworkspace"}) {
      if (w == named) return true;
    }
    if (w.size() > 6 && w.starts_with("google") && IsDocumentServerWord(w.substr(6))) return true;
    if (w == "google") google = true;
    if (IsDocumentServerWord(w)) doc_word = true;
  }
  return google && doc_word;
}

bool IsDocumentIDArg(std::string_view server, std::string_view path, std::string_view value) {
  static constexpr std::string_view kDocumentIDArgs[] = {"documentid", "documentids", "spreadsheetid",
                                                         "presentationid", "fileid", "fileids",
                                                         "folderid", "formid", "filekey"};
  std::string_view name = path;
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (std::size_t br = name.find('['); br != std::string_view::npos) name = name.substr(0, br);
  std::string squashed = Squash(name);
  if (std::find(std::begin(kDocumentIDArgs), std::end(kDocumentIDArgs), squashed) == std::end(kDocumentIDArgs)) {
    return false;
  }
  if (!IsDocumentServer(server)) return false;
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<Finding> DropKind(std::vector<Finding> findings, std::string_view kind) {
  std::erase_if(findings, [kind](const Finding& f) { return f.Kind == kind; });
  return findings;
}

std::vector<Action> MCPDataActions(const lib::json::Value& arguments, const Fields& base) {
  std::vector<Located> collected;
  auto server_it = base.find("server");
  std::string_view server = server_it == base.end() ? std::string_view() : std::string_view(server_it->second);
  const ScanFunc& scan = Scanner();
  WalkStrings(arguments, "", [&](const std::string& path, const std::string& value) {
    std::vector<Finding> found = scan(value);
    if (found.empty()) return;
    if (IsDocumentIDArg(server, path, value)) found = DropKind(std::move(found), "high_entropy");
    if (found.empty()) return;
    for (Located& l : Locate(value, found, "argument " + path)) collected.push_back(std::move(l));
  });
  if (collected.empty()) return {};
  Fields fields = {{"via", "mcp"}};
  for (const auto& [k, v] : base) fields[k] = v;
  return DataActions(collected, fields);
}

}  // namespace guard
