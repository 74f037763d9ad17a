// The secret and personal-data pattern detectors and the scan that runs them with the
// high-entropy finder. Each detector has cheap triggers; its pattern runs only in the
// merged windows around them, each window matched on its own so that anchors and
// word boundaries see the window's edges. A pattern is compiled the first time its
// detector has a trigger, so a text without triggers compiles nothing.
#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "guard/detect.h"

namespace guard {
namespace {

constexpr std::size_t kDefaultBefore = 128;
constexpr std::size_t kDefaultAfter = 512;
constexpr std::size_t kMaxWiden = 256;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsWindowSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

using ValueTest = bool (*)(std::string_view);

// One pattern detector. Keywords are lower case and searched in the lower-cased text;
// phone numbers have a trigger function of their own instead.
struct Detector {
  std::string_view kind;
  std::string_view category;
  std::array<std::string_view, 9> keywords;  // unused entries are empty
  bool phone_trigger = false;
  std::size_t before = 0, after = 0;  // 0: the defaults
  bool whole = false;                 // any trigger runs the pattern over the whole text
  std::string_view pattern;
  int group = 0;
  ValueTest valid = nullptr;
};

// Vendors' token prefixes and hosts as their documentation gives them.
constexpr std::array<Detector, 19> kDetectors = {{
    {"private_key", "secret", {"private key"}, false, 0, 0, true,
     R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: ?BLOCK)?-----(?:(?s:.)*?-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: ?BLOCK)?-----)?)",
     0, nullptr},
    {"aws_access_key", "secret", {"akia", "asia", "abia", "acca"}, false, 0, 0, false,
     R"(\b(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)", 0, nullptr},
    {"aws_secret_key", "secret", {"access"}, false, 0, 0, false,
     R"((?i)(?:aws_?)?secret_?access_?key["']?[ \t]*[:=][ \t]*["']?([A-Za-z0-9/+=]{40})(?:[^A-Za-z0-9/+=]|$))", 1,
     nullptr},
    {"github_token", "secret", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"}, false, 0, 0, false,
     R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,255}|github_pat_[A-Za-z0-9_]{22,255})\b)", 0, nullptr},
    {"stripe_key", "secret", {"sk_live_", "sk_test_", "rk_live_", "rk_test_"}, false, 0, 0, false,
     R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{10,247}\b)", 0, nullptr},
    {"stripe_webhook_secret", "secret", {"whsec_"}, false, 0, 0, false, R"(\bwhsec_[A-Za-z0-9]{16,}\b)", 0, nullptr},
    {"slack_webhook", "secret", {"hooks.slack.com"}, false, 0, 0, false,
     R"(https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/-]{16,})", 0, nullptr},
    {"slack_token", "secret", {"xox"}, false, 0, 0, false, R"(\bxox[abposre]-[A-Za-z0-9-]{10,}\b)", 0, nullptr},
    {"anthropic_key", "secret", {"sk-ant-"}, false, 0, 0, false, R"(\bsk-ant-[A-Za-z0-9_-]{20,255})", 0, nullptr},
    {"openai_key", "secret", {"sk-proj-", "sk-svcacct-", "sk-admin-"}, false, 0, 0, false,
     R"(\bsk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,255})", 0, nullptr},
    {"google_api_key", "secret", {"aiza"}, false, 0, 0, false, R"(\bAIza[A-Za-z0-9_-]{35}\b)", 0, nullptr},
    {"linear_key", "secret", {"lin_api_", "lin_oauth_"}, false, 0, 0, false,
     R"(\blin_(?:api|oauth)_[A-Za-z0-9]{32,64}\b)", 0, nullptr},
    {"npm_token", "secret", {"npm_"}, false, 0, 0, false, R"(\bnpm_[A-Za-z0-9]{36}\b)", 0, nullptr},
    {"gitlab_token", "secret", {"glpat-"}, false, 0, 0, false, R"(\bglpat-[A-Za-z0-9_-]{20,64}\b)", 0, nullptr},
    {"jwt", "secret", {"eyj"}, false, 16, 8192, false, R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)",
     0, nullptr},
    {"database_url", "secret", {"://"}, false, 0, 0, false,
     R"((?i)\b(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|clickhouse|cockroachdb|jdbc:[a-z]+)://[^\s:/@"'<>]*:([^\s@/"'<>]+)@[^\s/"'<>]+)",
     1, IsURLPassword},
    {"credential_assignment", "secret",
     {"pass", "pwd", "secret", "api_key", "apikey", "api-key", "token", "private_key", "privatekey"}, false, 0, 0,
     false,
     R"((?i)\b(?:[a-z0-9]+[_-])*(?:password|passwd|pwd|pass|secret|token|api[_-]?key|apikey|access[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key)["']?[ \t]*(?::|=|:=|=>)[ \t]*["']?([^\s"'`,;)}\]]{6,}))",
     1, IsValue},
    // The personal-data detectors come after the high-entropy finder.
    {"email", "personal", {"@"}, false, 80, 300, false,
     R"(\b[A-Za-z0-9][A-Za-z0-9._%+-]{0,63}@[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?)*\.[A-Za-z]{2,24}\b)",
     0, IsPersonalEmail},
    {"phone", "personal", {}, true, 24, 64, false,
     R"((?:^|[^\w+.-])(\+[1-9]\d{0,2}[ .-]?(?:\(\d{1,4}\)[ .-]?)?\d{2,4}(?:[ .-]?\d{2,4}){1,3}|\(\d{3}\) ?\d{3}[ .-]\d{4}|\d{3}[.-]\d{3}[.-]\d{4})(?:$|[^\w.-]|\.(?:\s|$)))",
     1, IsPhone},
}};
constexpr std::size_t kSecretDetectors = 17;

// Compiled patterns, one per detector, each built on its detector's first trigger.
const RE2& Pattern(std::size_t index) {
  static std::array<std::once_flag, kDetectors.size()> once;
  static std::array<std::unique_ptr<RE2>, kDetectors.size()> compiled;
  std::call_once(once[index], [index] {
    RE2::Options opts;
    opts.set_log_errors(false);
    // Patterns that run over a whole text (a private key block) need room beyond the
    // default for the automaton; RE2 stays linear either way.
    opts.set_max_mem(32 << 20);
    std::string_view p = kDetectors[index].pattern;
    compiled[index] = std::make_unique<RE2>(re2::StringPiece(p.data(), p.size()), opts);
  });
  return *compiled[index];
}

std::vector<std::size_t> KeywordTriggers(const Detector& d, std::string_view lower) {
  std::vector<std::size_t> out;
  for (std::string_view kw : d.keywords) {
    if (kw.empty()) break;
    std::size_t pos = 0;
    while (pos + kw.size() <= lower.size()) {
      const void* hit = memmem(lower.data() + pos, lower.size() - pos, kw.data(), kw.size());
      if (hit == nullptr) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - lower.data());
      out.push_back(at);
      pos = at + kw.size();
    }
  }
  return out;
}

// The findings of one detector in text.
void Find(std::size_t index, std::string_view text, std::string_view lower, std::vector<Finding>& out) {
  const Detector& d = kDetectors[index];
  std::vector<std::size_t> triggers = d.phone_trigger ? PhoneTrigger(text) : KeywordTriggers(d, lower);
  if (triggers.empty()) return;
  std::vector<Window> regions;
  if (d.whole) {
    regions.push_back({0, text.size()});
  } else {
    regions = Windows(std::move(triggers), text, d.before, d.after);
  }
  const RE2& re = Pattern(index);
  if (!re.ok()) return;
  int groups = std::max(d.group, 0) + 1;
  std::vector<re2::StringPiece> subs(static_cast<std::size_t>(groups));
  for (const Window& w : regions) {
    re2::StringPiece region(text.data() + w.start, w.end - w.start);
    std::size_t pos = 0;
    while (pos <= region.size()) {
      if (!re.Match(region, pos, region.size(), RE2::UNANCHORED, subs.data(), groups)) break;
      const re2::StringPiece& m = subs[0];
      std::size_t mend = static_cast<std::size_t>(m.data() - region.data()) + m.size();
      const re2::StringPiece& g = subs[static_cast<std::size_t>(d.group)];
      if (g.data() != nullptr) {
        std::string_view captured(g.data(), g.size());
        if (d.valid == nullptr || d.valid(captured)) {
          std::size_t start = static_cast<std::size_t>(g.data() - text.data());
          out.push_back(Finding{.Kind = std::string(d.kind),
                                .Category = std::string(d.category),
                                .Start = start,
                                .End = start + g.size(),
                                .text = std::string(captured)});
        }
      }
      pos = m.empty() ? mend + 1 : mend;
    }
  }
}

// Findings taken so far, as disjoint ranges in ascending order. Each detector reports
// in text order, so a batch is checked against them in one sweep and merged in.
class Taken {
 public:
  void Collect(std::vector<Finding>& found, std::vector<Finding>& out) {
    auto by_start = [](const Finding& a, const Finding& b) { return a.Start < b.Start; };
    if (!std::is_sorted(found.begin(), found.end(), by_start)) {
      std::stable_sort(found.begin(), found.end(), by_start);
    }
    std::vector<std::pair<std::size_t, std::size_t>> added;
    std::size_t i = 0;
    for (Finding& f : found) {
      while (i < ranges_.size() && ranges_[i].second <= f.Start) ++i;
      bool overlaps = i < ranges_.size() && ranges_[i].first < f.End;
      if (!overlaps && !added.empty() && added.back().second > f.Start) overlaps = true;
      if (overlaps) continue;
      added.emplace_back(f.Start, f.End);
      out.push_back(std::move(f));
    }
    found.clear();
    if (added.empty()) return;
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    merged.reserve(ranges_.size() + added.size());
    std::merge(ranges_.begin(), ranges_.end(), added.begin(), added.end(), std::back_inserter(merged));
    ranges_ = std::move(merged);
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

// Every character of s, read as UTF-8 (a stray byte counts as one), equals the first.
bool AllSame(std::string_view s) {
  if (s.empty()) return true;
  auto len = [](unsigned char c) -> std::size_t {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
  };
  std::size_t n = std::min(len(static_cast<unsigned char>(s[0])), s.size());
  std::string_view first = s.substr(0, n);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t k = std::min(len(static_cast<unsigned char>(s[i])), s.size() - i);
    if (s.substr(i, k) != first) return false;
    i += k;
  }
  return true;
}

bool IsIdentStart(char c) { return IsUpper(c) || IsLower(c) || c == '_'; }
bool IsIdentByte(char c) { return IsIdentStart(c) || IsDigit(c); }

// ^[A-Za-z_][A-Za-z0-9_]*$
bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsIdentByte);
}

// ^[A-Za-z_][A-Za-z0-9_]*(?:\??\.[A-Za-z_][A-Za-z0-9_]*)+$: obj.field, a?.b.c
bool IsMemberPath(std::string_view s) {
  std::size_t parts = 0;
  while (true) {
    std::size_t i = 0;
    while (i < s.size() && IsIdentByte(s[i])) ++i;
    if (!IsIdentifier(s.substr(0, i))) return false;
    ++parts;
    s.remove_prefix(i);
    if (s.empty()) return parts >= 2;
    if (StartsWith(s, "?.")) {
      s.remove_prefix(2);
    } else if (s[0] == '.') {
      s.remove_prefix(1);
    } else {
      return false;
    }
  }
}

// ^/?[a-z0-9._*-]+(?:/[a-z0-9._*-]+)+/?$: src/app/main.go, /usr/local/lib/
bool IsLowerPath(std::string_view s) {
  if (StartsWith(s, "/")) s.remove_prefix(1);
  if (EndsWith(s, "/")) s.remove_suffix(1);
  std::size_t parts = 0;
  while (true) {
    std::size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(IsLower(c) || IsDigit(c) || c == '.' || c == '_' || c == '*' || c == '-')) return false;
    }
    ++parts;
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts >= 2;
}

// ^[A-Z][A-Z0-9_]*$
bool IsConstantName(std::string_view s) {
  if (s.empty() || !IsUpper(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsUpper(c) || IsDigit(c) || c == '_'; });
}

// A mask: nothing but x, *, ., -, _ and bullets once lower-cased.
bool IsMask(std::string_view lower) {
  static constexpr std::string_view kBullet = "\xE2\x80\xA2";
  auto single = [](char c) { return c == 'x' || c == '*' || c == '.' || c == '-' || c == '_'; };
  while (!lower.empty()) {
    if (single(lower.front())) {
      lower.remove_prefix(1);
    } else if (StartsWith(lower, kBullet)) {
      lower.remove_prefix(kBullet.size());
    } else {
      break;
    }
  }
  // Trimming from the front stopped at a byte outside the set, which trimming from the
  // back would stop at too: anything left means the value is no mask.
  return lower.empty();
}

constexpr std::array<std::string_view, 28> kPlaceholders = {
    "string",   "str",      "number",  "boolean",  "bool",        "none",   "null",     "nil",
    "true",     "false",    "undefined", "required", "optional",  "integer", "object",  "bytes",
    "secret",   "password", "redacted", "omitted",  "hidden",     "masked", "default",  "example",
    "value",    "placeholder", "text",  "secretstr"};

}  // namespace

std::vector<Window> Windows(std::vector<std::size_t> triggers, std::string_view text, std::size_t before,
                            std::size_t after) {
  if (before == 0) before = kDefaultBefore;
  if (after == 0) after = kDefaultAfter;
  std::sort(triggers.begin(), triggers.end());
  std::size_t n = text.size();
  std::vector<Window> out;
  for (std::size_t p : triggers) {
    std::size_t s = p >= before ? p - before : 0;
    std::size_t e = std::min(n, p + after);
    for (std::size_t k = 0; k < kMaxWiden && s > 0 && !IsWindowSpace(text[s - 1]); ++k) --s;
    for (std::size_t k = 0; k < kMaxWiden && e < n && !IsWindowSpace(text[e]); ++k) ++e;
    if (!out.empty() && s <= out.back().end) {
      out.back().end = std::max(out.back().end, e);
    } else {
      out.push_back({s, e});
    }
  }
  return out;
}

std::vector<std::size_t> PhoneTrigger(std::string_view text) {
  std::vector<std::size_t> out;
  std::vector<std::size_t> held;  // digit positions within the last 21 bytes
  std::size_t first = 0;          // index of the oldest held digit in `held`
  bool triggered = false;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i])) continue;
    while (first < held.size() && held[first] + 20 < i) ++first;
    if (first > 64) {
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(first));
      first = 0;
    }
    held.push_back(i);
    if (held.size() - first >= 10 && (!triggered || i - last >= 65)) {
      out.push_back(held[first]);
      last = i;
      triggered = true;
    }
  }
  return out;
}

bool IsPhone(std::string_view capture) {
  std::size_t digits = static_cast<std::size_t>(std::count_if(capture.begin(), capture.end(), IsDigit));
  return digits >= 10 && digits <= 15;
}

bool IsPersonalEmail(std::string_view email) {
  std::string lower = LowerCopy(email);
  std::size_t at = lower.find('@');
  std::string_view local = std::string_view(lower).substr(0, at);
  std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(lower).substr(at + 1);
  if (local == "git") return false;
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".js", ".ts", ".css"}) {
    if (EndsWith(domain, ext)) return false;
  }
  return true;
}

bool IsURLPassword(std::string_view value) {
  if (value.empty()) return false;
  switch (value[0]) {
    case '$': case '%': case '*': case '<': case '{': return false;
    default: break;
  }
  return !AllSame(value);
}

bool IsValue(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  if (v.size() < 6) return false;
  if (std::string_view("!#$%&(*-<=?@[{|").find(v[0]) != std::string_view::npos) return false;
  if (v.find_first_of("(){}<>[]") != std::string_view::npos) return false;
  if (StartsWith(v, "process.env")) return false;
  if (v.find("...") != std::string_view::npos || v.find("\xE2\x80\xA6") != std::string_view::npos) return false;
  if (EndsWith(v, ":")) return false;
  std::string lower = LowerCopy(v);
  for (std::string_view p : kPlaceholders) {
    if (lower == p) return false;
  }
  if (StartsWith(lower, "your_") || StartsWith(lower, "your-") || EndsWith(lower, "_here") ||
      EndsWith(lower, "-here") || lower == "changeme" || lower == "change_me" || lower == "replace_me" ||
      lower == "replaceme") {
    return false;
  }
  if (AllSame(v)) return false;
  if (IsMask(lower)) return false;
  if (IsMemberPath(v) || v.find("->") != std::string_view::npos || v.find("::") != std::string_view::npos) {
    return false;
  }
  if (IsLowerPath(v)) return false;
  if (!IsIdentifier(v)) return true;
  return !IsConstantName(v) && std::any_of(v.begin(), v.end(), IsDigit);
}

std::vector<Finding> RuleScan(std::string_view text) {
  std::vector<Finding> out;
  if (text.empty()) return out;
  std::string lower = LowerCopy(text);
  Taken taken;
  std::vector<Finding> found;
  for (std::size_t i = 0; i < kSecretDetectors; ++i) {
    Find(i, text, lower, found);
    taken.Collect(found, out);
  }
  found = HighEntropy(text);
  taken.Collect(found, out);
  for (std::size_t i = kSecretDetectors; i < kDetectors.size(); ++i) {
    Find(i, text, lower, found);
    taken.Collect(found, out);
  }
  return out;
}

std::vector<Finding> Scan(std::string_view text) {
  using ScannerFunc = std::vector<Finding> (*)(std::string_view);
  static constexpr std::array<ScannerFunc, 1> kScanners = {RuleScan};
  std::vector<Finding> out;
  Taken taken;
  for (ScannerFunc scanner : kScanners) {
    std::vector<Finding> found = scanner(text);
    taken.Collect(found, out);
  }
  auto by_start = [](const Finding& a, const Finding& b) { return a.Start < b.Start; };
  if (!std::is_sorted(out.begin(), out.end(), by_start)) std::stable_sort(out.begin(), out.end(), by_start);
  return out;
}

}  // namespace guard
