// The pattern language of rules and exceptions, and the evaluation of actions against
// the merged rules.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "guard/data.h"
#include "guard/rules.h"

namespace guard {

namespace {

// A star-free piece of a pattern against text of the same length; "?" takes any byte.
bool PieceAt(std::string_view piece, std::string_view text) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '?' && piece[i] != text[i]) return false;
  }
  return true;
}

// The leftmost place at or after from where the piece matches, or npos.
std::size_t FindPiece(std::string_view text, std::string_view piece, std::size_t from) {
  if (piece.find('?') == std::string_view::npos) {
    // glibc's memmem beats string_view::find, which compares at every occurrence of the
    // piece's first byte ("/" in paths).
    if (from > text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + from, text.size() - from, piece.data(), piece.size());
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  }
  for (std::size_t at = from; at + piece.size() <= text.size(); ++at) {
    if (PieceAt(piece, text.substr(at, piece.size()))) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool DeepMatch(std::string_view p, std::string_view t) {
  // Patterns come from a team's policy and texts from agents, so a pattern full of
  // stars must not make the hook slow. Between stars the pattern is a run of fixed
  // bytes; taking each run at its leftmost place after the one before gives the same
  // answer as trying every split, in one pass over the text per run.
  std::size_t star = p.find('*');
  if (star == std::string_view::npos) return p.size() == t.size() && PieceAt(p, t);
  std::string_view head = p.substr(0, star);
  std::size_t last = p.rfind('*');
  std::string_view tail = p.substr(last + 1);
  if (t.size() < head.size() + tail.size()) return false;
  if (!PieceAt(head, t.substr(0, head.size()))) return false;
  if (!PieceAt(tail, t.substr(t.size() - tail.size()))) return false;
  std::string_view middle = t.substr(head.size(), t.size() - head.size() - tail.size());
  std::size_t at = 0;
  std::size_t i = star + 1;
  while (i < last) {
    std::size_t next = p.find('*', i);
    std::string_view piece = p.substr(i, next - i);
    i = next + 1;
    if (piece.empty()) continue;
    std::size_t found = FindPiece(middle, piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  return true;
}

bool AnyGlob(std::string_view patterns, std::string_view text) {
  // Runs for every rule and action of a hook call, mostly on short kinds and names:
  // one pass finds the alternatives, and those without a star are compared directly.
  std::size_t begin = 0;
  bool star = false;
  for (std::size_t i = 0; i <= patterns.size(); ++i) {
    if (i < patterns.size() && patterns[i] != '|') {
      star = star || patterns[i] == '*';
      continue;
    }
    std::string_view alt = patterns.substr(begin, i - begin);
    if (star ? (alt == "*" || DeepMatch(alt, text)) : (alt.size() == text.size() && PieceAt(alt, text))) {
      return true;
    }
    begin = i + 1;
    star = false;
  }
  return false;
}

bool WhereMatches(const Conditions& conditions, const Action& a) {
  for (const auto& [field, raw] : conditions) {
    std::string_view pattern = raw;
    bool negated = pattern.starts_with("!");
    if (negated) pattern.remove_prefix(1);
    // Runs for every rule and action of a hook call: look the field up without copies.
    static const std::string kEmpty;
    auto it = a.fields.find(field);
    const std::string* v = it == a.fields.end() ? &kEmpty : &it->second;
    if (field == "branch" && *v == "@current") {
      auto cur = a.fields.find(std::string("current_branch"));
      v = cur == a.fields.end() ? &kEmpty : &cur->second;
    }
    const std::string& value = *v;
    bool matched = false;
    if (!value.empty()) {
      std::string_view rest = value;
      for (;;) {
        std::size_t comma = rest.find(',');
        if (AnyGlob(pattern, rest.substr(0, comma))) {
          matched = true;
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (matched == negated) return false;
  }
  return true;
}

int VerdictStrength(std::string_view verdict) {
  if (verdict == "deny") return 2;
  if (verdict == "ask") return 1;
  return 0;
}

Decision Evaluate(const Config& config, const std::vector<Action>& actions, const lib::Time& now) {
  Decision d;
  // A call's actions share a few kinds; which rules name a kind is worked out once per
  // kind rather than once per action.
  std::vector<std::pair<std::string_view, std::vector<const Rule*>>> by_kind;
  for (const Action& a : actions) {
    auto known = std::find_if(by_kind.begin(), by_kind.end(), [&](const auto& k) { return k.first == a.kind; });
    if (known == by_kind.end()) {
      std::vector<const Rule*> named;
      for (const Rule& r : config.rules) {
        if (AnyGlob(r.action, a.kind)) named.push_back(&r);
      }
      by_kind.emplace_back(a.kind, std::move(named));
      known = by_kind.end() - 1;
    }
    for (const Rule* rp : known->second) {
      const Rule& r = *rp;
      if (!WhereMatches(r.where, a)) continue;
      if (!r.unless.empty() && WhereMatches(r.unless, a)) continue;
      if (r.match && !r.match(a)) continue;
      Match m{r, a, false, std::nullopt, false};
      if (!r.builtin) {
        for (const Exception& x : config.exceptions) {
          if (x.rule == r.id && x.until > now && WhereMatches(x.where, a)) {
            m.excepted = true;
            m.exception = x;
            break;
          }
        }
      }
      if (r.shadow) {
        d.shadow.push_back(std::move(m));
        continue;
      }
      if (!m.excepted && VerdictStrength(r.verdict) > VerdictStrength(d.verdict)) d.verdict = r.verdict;
      d.matches.push_back(std::move(m));
    }
  }
  return d;
}

bool Remembers(const Match& m) {
  const std::string& kind = m.action.kind;
  bool file = kind == "file.read" || kind == "file.write" || kind == "shell.rm_recursive";
  if (!file && kind != "mcp.call") return false;
  if (file && m.action.Get("path").empty()) return false;
  if (m.action.fields.contains("unresolved")) return false;
  for (const auto& [k, v] : m.action.fields) {
    if (v.find_first_of("$`*?") != std::string::npos) return false;
  }
  if (m.rule.remember == "never") return false;
  if (m.rule.remember == "session") return true;
  return file;
}

std::string DataDetail(const Action& a) {
  std::string label = FindingLabel(a.Get("kind"));
  std::string count = a.Get("count");
  int n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  std::string out;
  if (ec == std::errc() && end == count.data() + count.size() && n > 1) {
    out = fmt::format("{} × {}", n, label);
  } else {
    out = label;
  }
  return out + " at " + a.Get("at");
}

std::string Reason(Decision& d, bool host_can_ask) {
  std::stable_sort(d.matches.begin(), d.matches.end(), [](const Match& x, const Match& y) {
    return VerdictStrength(x.rule.verdict) > VerdictStrength(y.rule.verdict);
  });
  std::map<std::string, std::vector<std::string>> findings;
  for (const Match& m : d.matches) {
    if (m.excepted || m.remembered) continue;
    if (m.action.kind == "data.secret" || m.action.kind == "data.personal") {
      findings[m.rule.id].push_back(DataDetail(m.action));
    }
  }
  std::vector<std::string> lines;
  std::vector<std::string> done;
  for (const Match& m : d.matches) {
    if (m.excepted || m.remembered) continue;
    if (std::find(done.begin(), done.end(), m.rule.id) != done.end()) continue;
    done.push_back(m.rule.id);
    std::string line = fmt::format("Tessarin guard [{}]: {}", m.rule.id, m.rule.say);
    if (m.rule.id == "guard.protect-hooks") line += ProtectedDetail(m.action);
    if (auto it = findings.find(m.rule.id); it != findings.end()) {
      line += " Found: ";
      for (std::size_t i = 0; i < it->second.size(); ++i) line += (i ? "; " : "") + it->second[i];
      line += ".";
    }
    if (host_can_ask && m.rule.verdict == "ask" && Remembers(m)) {
      line += " Approving it lets the same action through for the rest of this session.";
    }
    if (!m.rule.builtin) {
      line += fmt::format(" (The developer can allow it once from their terminal: tessarin guard allow {} --for 1h)",
                          m.rule.id);
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace guard
