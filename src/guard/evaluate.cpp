// The pattern language of rules and exceptions, and the evaluation of actions against
// the merged rules.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdint>
#include <cstring>
#include <unordered_map>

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

namespace {

// The bytes a text holds, as a set: a glob can only match a text that holds each of its
// literal bytes, which rules most alternatives out without a search.
struct ByteSet {
  std::uint64_t w[4] = {};
  void Add(char c) {
    auto u = static_cast<unsigned char>(c);
    w[u >> 6] |= std::uint64_t{1} << (u & 63);
  }
  bool Within(const ByteSet& o) const {
    return !(w[0] & ~o.w[0]) && !(w[1] & ~o.w[1]) && !(w[2] & ~o.w[2]) && !(w[3] & ~o.w[3]);
  }
};

// One "|"-alternative of a condition or an action pattern, taken apart once per call.
struct Alt {
  std::uint32_t field = 0;
  std::string_view text;
  bool star = false;
  bool any = false;      // "*" alone: every text
  std::size_t need = 0;  // the bytes that are not "*": the shortest text it matches
  ByteSet bytes;         // the literal bytes every text it matches holds
};

// One condition of a rule: the field it reads (an index into the call's field names)
// and its alternatives.
struct Cond {
  std::uint32_t field = 0;
  bool negated = false;
  std::uint32_t first = 0, last = 0;  // alternative ids at cond_alts_[first, last)
};

struct CompiledRule {
  const Rule* rule = nullptr;
  std::uint32_t where_first = 0, where_last = 0;    // conditions [first, last)
  std::uint32_t unless_first = 0, unless_last = 0;  // likewise; none: no unless
};

// The rules of a call's action kinds, their conditions taken apart once rather than for
// every action they meet: a patch of hundreds of files meets the same few rules with
// each file, and a team's files hold hundreds of rules.
class Index {
 public:
  explicit Index(const Config& config) : config_(config) {}

  // Works out, in one pass over the merged list, which rules name each kind of the
  // call's actions, and takes the conditions of those rules apart.
  void Prepare(const std::vector<Action>& actions) {
    for (const Action& a : actions) {
      bool known = false;
      for (const auto& [k, rules] : by_kind_) known = known || k == a.kind;
      if (!known) by_kind_.emplace_back(a.kind, std::vector<CompiledRule>());
    }
    std::vector<std::pair<std::string_view, bool>> alts;  // a rule's action alternatives, with stars?
    for (const Rule& r : config_.rules) {
      alts.clear();
      std::string_view pattern = r.action;
      std::size_t begin = 0;
      bool star = false;
      for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] != '|') {
          star = star || pattern[i] == '*';
          continue;
        }
        alts.emplace_back(pattern.substr(begin, i - begin), star);
        begin = i + 1;
        star = false;
      }
      std::optional<CompiledRule> compiled;
      for (auto& [kind, rules] : by_kind_) {
        // AnyGlob, with the alternatives found once for all kinds.
        bool names = false;
        for (const auto& [alt, has_star] : alts) {
          names = has_star ? (alt == "*" || DeepMatch(alt, kind)) : (alt.size() == kind.size() && PieceAt(alt, kind));
          if (names) break;
        }
        if (!names) continue;
        if (!compiled) compiled = Compile(r);
        rules.push_back(*compiled);
      }
    }
  }

  // The rules whose action pattern names the kind, in the order of the merged list.
  const std::vector<CompiledRule>& ForKind(std::string_view kind) {
    for (auto& [k, rules] : by_kind_) {
      if (k == kind) return rules;
    }
    std::vector<CompiledRule> named;
    for (const Rule& r : config_.rules) {
      if (AnyGlob(r.action, kind)) named.push_back(Compile(r));
    }
    by_kind_.emplace_back(kind, std::move(named));
    return by_kind_.back().second;
  }

  // The exceptions naming the rule, in their order.
  const std::vector<const Exception*>& ExceptionsOf(const std::string& id) {
    if (!exceptions_built_) {
      for (const Exception& x : config_.exceptions) by_rule_[x.rule].push_back(&x);
      exceptions_built_ = true;
    }
    static const std::vector<const Exception*> kNone;
    auto it = by_rule_.find(id);
    return it == by_rule_.end() ? kNone : it->second;
  }

  // Whether every condition in [first, last) holds for the action: WhereMatches, with
  // the conditions taken apart already. A condition holds when some alternative
  // matches some comma part of the value, so each alternative is tried once per action
  // however many rules share it.
  bool Holds(std::uint32_t first, std::uint32_t last, const Action& a) {
    for (std::uint32_t i = first; i < last; ++i) {
      const Cond& c = conds_[i];
      bool matched = false;
      for (std::uint32_t k = c.first; k < c.last && !matched; ++k) matched = AltHolds(cond_alts_[k], c.field, a);
      if (matched == c.negated) return false;
    }
    return true;
  }

  // Forgets the action before: the next Holds reads another one.
  void Next() {
    values_.clear();
    std::fill(memo_.begin(), memo_.end(), 0);
  }

 private:
  struct Value {
    const std::string* text = nullptr;
    bool comma = false;
    bool counted = false;  // whether bytes is filled in yet: most tests need no count
    ByteSet bytes;         // of the whole value, so also a superset of each comma part's

    const ByteSet& Bytes() {
      if (!counted) {
        for (char ch : *text) bytes.Add(ch);
        counted = true;
      }
      return bytes;
    }
  };

  // Whether the alternative matches some comma part of the field's value (never an
  // empty value), worked out once per action.
  bool AltHolds(std::uint32_t id, std::uint32_t field, const Action& a) {
    if (memo_.size() < alts_.size()) memo_.resize(alts_.size(), 0);
    if (memo_[id] != 0) return memo_[id] == 2;
    Value& v = ValueOf(field, a);
    bool hit = false;
    if (!v.text->empty()) {
      std::string_view rest = *v.text;
      if (!v.comma) {
        hit = AltMatches(alts_[id], rest, v);
      } else {
        for (;;) {
          std::size_t comma = rest.find(',');
          if (AltMatches(alts_[id], rest.substr(0, comma), v)) {
            hit = true;
            break;
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
    memo_[id] = hit ? 2 : 1;
    return hit;
  }

  // text is v's value or one of its comma parts.
  static bool AltMatches(const Alt& alt, std::string_view text, Value& v) {
    if (!alt.star) return alt.text.size() == text.size() && PieceAt(alt.text, text);
    if (alt.any) return true;
    if (text.size() < alt.need) return false;
    // A fixed first or last byte must be the text's own (need > 0 here, so text is not
    // empty); then the bytes the alternative needs must all be in the value.
    char first = alt.text.front(), last = alt.text.back();
    if (first != '*' && first != '?' && first != text.front()) return false;
    if (last != '*' && last != '?' && last != text.back()) return false;
    if (!alt.bytes.Within(v.Bytes())) return false;
    return DeepMatch(alt.text, text);
  }

  CompiledRule Compile(const Rule& r) {
    CompiledRule c;
    c.rule = &r;
    c.where_first = static_cast<std::uint32_t>(conds_.size());
    AddConditions(r.where);
    c.where_last = c.unless_first = static_cast<std::uint32_t>(conds_.size());
    AddConditions(r.unless);
    c.unless_last = static_cast<std::uint32_t>(conds_.size());
    return c;
  }

  // The id of the field's alternative of that text, added when new: an open-addressing
  // table, as a call may meet thousands of alternatives.
  std::uint32_t Intern(std::uint32_t field, std::string_view text, bool& added) {
    std::uint32_t h = 2166136261u ^ (field * 0x9e3779b9u);
    for (char ch : text) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
    if ((alts_.size() + 1) * 2 > table_.size()) Grow();
    std::size_t mask = table_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& slot = table_[at];
      if (slot.id == 0) {
        slot = {h, static_cast<std::uint32_t>(alts_.size()) + 1};
        added = true;
        return slot.id - 1;
      }
      if (slot.hash == h && alts_[slot.id - 1].field == field && alts_[slot.id - 1].text == text) {
        added = false;
        return slot.id - 1;
      }
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(table_);
    table_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    std::size_t mask = table_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      std::size_t at = slot.hash & mask;
      while (table_[at].id != 0) at = (at + 1) & mask;
      table_[at] = slot;
    }
  }

  void AddConditions(const Conditions& conditions) {
    for (const auto& [field, raw] : conditions) {
      std::string_view pattern = raw;
      Cond c;
      c.negated = pattern.starts_with("!");
      if (c.negated) pattern.remove_prefix(1);
      c.field = FieldId(field);
      c.first = static_cast<std::uint32_t>(cond_alts_.size());
      std::size_t begin = 0;
      for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] != '|') continue;
        std::string_view text = pattern.substr(begin, i - begin);
        begin = i + 1;
        bool added = false;
        cond_alts_.push_back(Intern(c.field, text, added));
        if (!added) continue;
        Alt alt;
        alt.field = c.field;
        alt.text = text;
        alt.any = text == "*";
        for (char ch : text) {
          if (ch == '*') {
            alt.star = true;
            continue;
          }
          ++alt.need;
          if (ch != '?') alt.bytes.Add(ch);
        }
        alts_.push_back(alt);
      }
      c.last = static_cast<std::uint32_t>(cond_alts_.size());
      conds_.push_back(c);
    }
  }

  std::uint32_t FieldId(const std::string& field) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (*fields_[i] == field) return static_cast<std::uint32_t>(i);
    }
    fields_.push_back(&field);
    branch_.push_back(field == "branch");
    return static_cast<std::uint32_t>(fields_.size() - 1);
  }

  // The field's value for the action ("" when absent); a branch of "@current" reads
  // the current branch, as WhereMatches does.
  Value& ValueOf(std::uint32_t field, const Action& a) {
    if (values_.size() < fields_.size()) values_.resize(fields_.size());
    Value& v = values_[field];
    if (v.text != nullptr) return v;
    static const std::string kEmpty;
    auto it = a.fields.find(*fields_[field]);
    const std::string* text = it == a.fields.end() ? &kEmpty : &it->second;
    if (branch_[field] && *text == "@current") {
      auto cur = a.fields.find(std::string("current_branch"));
      text = cur == a.fields.end() ? &kEmpty : &cur->second;
    }
    v.text = text;
    v.comma = text->find(',') != std::string::npos;
    return v;
  }

  const Config& config_;
  std::vector<std::pair<std::string_view, std::vector<CompiledRule>>> by_kind_;
  std::vector<Alt> alts_;                // each alternative text once per field
  std::vector<std::uint32_t> cond_alts_;  // the conditions' alternatives, as ids into alts_
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = 0;  // alternative id + 1; 0: free
  };
  std::vector<Slot> table_;  // alternatives by field and text
  std::vector<std::uint8_t> memo_;        // per alternative for this action: 0 unknown, 1 no, 2 yes
  std::vector<Cond> conds_;
  std::vector<const std::string*> fields_;  // the conditions' own keys
  std::vector<bool> branch_;                // per field: whether it is "branch"
  std::vector<Value> values_;
  std::unordered_map<std::string_view, std::vector<const Exception*>> by_rule_;
  bool exceptions_built_ = false;
};

}  // namespace

Decision Evaluate(const Config& config, const std::vector<Action>& actions, const lib::Time& now) {
  Decision d;
  Index index(config);
  index.Prepare(actions);
  for (const Action& a : actions) {
    index.Next();
    for (const CompiledRule& c : index.ForKind(a.kind)) {
      const Rule& r = *c.rule;
      if (!index.Holds(c.where_first, c.where_last, a)) continue;
      if (c.unless_first != c.unless_last && index.Holds(c.unless_first, c.unless_last, a)) continue;
      if (r.match && !r.match(a)) continue;
      Match m{r, a, false, std::nullopt, false};
      if (!r.builtin) {
        for (const Exception* x : index.ExceptionsOf(r.id)) {
          if (x->until > now && WhereMatches(x->where, a)) {
            m.excepted = true;
            m.exception = *x;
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
  // What could not be read is remembered by its text as written: the action carries
  // the unread text's digest or the target as spelt, so an approval covers that alone.
  if (m.rule.id == kUnreadableRule) return true;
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

std::string UnreadableDetail(const Action& a) {
  if (a.kind == "shell.unparsed") {
    std::string why = a.Get("why");
    return fmt::format(" (It could not read part of the command: {}.)", why.empty() ? "unreadable" : why);
  }
  std::string path = a.Get("path");
  std::string what = a.kind == "shell.rm_recursive" ? "removal" : "write";
  if (path.empty()) return fmt::format(" (It could not resolve the target of a {}.)", what);
  return fmt::format(" (It could not resolve the target of a {}: {}.)", what, path);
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
    if (m.rule.id == kUnreadableRule) line += UnreadableDetail(m.action);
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
