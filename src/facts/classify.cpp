// The classifiers: prompts to task labels and flags, shell commands to git actions and
// test runners, test output to counts. Every pattern is compiled the first time a path
// needs it (a hook that records a plain tool call compiles none), in groups, so that a
// prompt does not pay for the command patterns and the other way round.
#include <re2/re2.h>

#include <array>
#include <charconv>

#include "facts/derive.h"
#include "facts/internal.h"
#include "lib/text.h"

namespace facts {

namespace {

// Commands and outputs past this are not classified: the rules run inside a 50 ms budget.
constexpr std::size_t kCommandLimit = 1u << 20;
// In bytes, measured after trimming; a text of exactly 400 can still be a question.
constexpr std::size_t kQuestionLimit = 400;

// Apart from logging, RE2's defaults hold: a pattern is case-sensitive unless it says (?i), and ^
// and $ match only at the ends of the text unless it says (?m).
std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

struct TaskPatterns {
  // In order of precedence, since ClassifyTask returns the first label that matches. The size must
  // equal the number of rows: a missing row would leave a null pattern, which ClassifyTask
  // dereferences.
  std::array<std::pair<const char*, std::unique_ptr<RE2>>, 8> labels;
  std::unique_ptr<RE2> question_start, action_verbs;
};

const TaskPatterns& taskPatterns() {
  // A function-local static is initialised once, even when several threads arrive together; later
  // calls only return the reference.
  static const TaskPatterns p = [] {
    TaskPatterns t{{{
        {"bug_fix",
         Compile(R"((?i)\b(bugs?|fix(es|ed|ing)?|broken|crash(es|ing)?|regressions?|failing|not working|doesn'?t work|does not work|exceptions?|tracebacks?)\b)")},
        {"refactor",
         Compile(R"((?i)\b(refactor(ing)?|clean ?up|rename|restructure|simplify|extract|dedupe|reorgani[sz]e)\b)")},
        {"test", Compile(R"((?i)\b(tests?|unit tests?|coverage|specs?|pytest|jest|vitest|e2e)\b)")},
        {"docs", Compile(R"((?i)\b(docs?|documentation|readme|changelog|comments?)\b)")},
        {"review", Compile(R"((?i)\b(review|audit|critique|feedback on|look over)\b)")},
        {"ops",
         Compile(R"((?i)\b(deploy(ment)?|ci|pipelines?|docker|terraform|kubernetes|k8s|helm|release|infra(structure)?|github actions)\b)")},
        {"investigation",
         Compile(R"((?i)\b(investigate|investigation|why|explain|understand|root cause|figure out|find out|how does|analy[sz]e)\b)")},
        {"feature", Compile(R"((?i)\b(add|implement|create|build|introduce|feature)\b)")},
    }}};
    t.question_start = Compile(
        R"((?i)^\W*(what|why|how|does|do|is|are|can|could|where|which|who|when|walk me|tell me|explain|show me)\b)");
    // Vetoes a question in IsQuestion: a text that names a change to make is taken as a request,
    // however it is phrased.
    t.action_verbs = Compile(
        R"((?i)\b(fix(es|ed|ing)?|add(s|ed|ing)?|implement(s|ed|ing)?|creat(e|es|ed|ing)|build(s|ing)?|refactor(s|ed|ing)?|writ(e|es|ing)|updat(e|es|ed|ing)|remov(e|es|ed|ing)|renam(e|es|ed|ing)|delet(e|es|ed|ing)|chang(e|es|ed|ing)|mak(e|es|ing)|migrat(e|es|ed|ing)|deploy(s|ed|ing)?|commit(s|ted|ting)?|push(es|ed|ing)?|set up)\b)");
    return t;
  }();
  return p;
}

struct CommandPatterns {
  std::unique_ptr<RE2> separator, commit_line, log_line, pr_link, pr_number;
};

const CommandPatterns& commandPatterns() {
  static const CommandPatterns p = [] {
    CommandPatterns c;
    // RE2 prefers the earlier alternative, so || has to stand before |; otherwise it would be read
    // as two pipes with an empty segment between them.
    c.separator = Compile(R"(&&|\|\||;|\||\n)");
    // Matches the line git prints after a commit, such as "[main 1a2b3c4] x". Any text may stand
    // between the bracket and the hash, so "[main (root-commit) 1a2b3c4]" matches too.
    c.commit_line = Compile(R"((?m)^\[[^\]\n]*\s([0-9a-f]{7,40})\])");
    c.log_line = Compile(R"((?m)^([0-9a-f]{7,40}) )");
    // The \b after at most nine digits makes a longer number fail as a whole instead of being cut
    // short.
    c.pr_link = Compile(R"(/pull/([0-9]{1,9})\b)");
    c.pr_number = Compile(R"(#([0-9]{1,9})\b)");
    return c;
  }();
  return p;
}

struct CountPatterns {
  std::unique_ptr<RE2> go_ok, go_fail, pytest, jest, vitest, cargo, passed, failed;
};

const CountPatterns& countPatterns() {
  static const CountPatterns p = [] {
    CountPatterns c;
    c.go_ok = Compile(R"(^ok\s+\S+)");
    c.go_fail = Compile(R"(^FAIL\s+\S+)");
    c.pytest = Compile(R"(^=+ .*(passed|failed).* =+\s*$)");
    c.jest = Compile(R"(^\s*Tests:\s)");
    c.vitest = Compile(R"(^\s*Tests\s.*\|)");
    c.cargo = Compile(R"(^test result: )");
    // Passed and failed are looked up separately, so the order in which a runner prints them does
    // not matter.
    c.passed = Compile(R"((\d+) passed)");
    c.failed = Compile(R"((\d+) failed)");
    return c;
  }();
  return p;
}

bool Search(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// The first capture group of the leftmost match, or nullopt.
std::optional<std::string_view> FirstCapture(const RE2& re, std::string_view text) {
  // Slot 0 is the whole match and slot 1 the group. The returned view points into text, so it must
  // not outlive it.
  re2::StringPiece sub[2];
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sub, 2)) return std::nullopt;
  return std::string_view(sub[1].data(), sub[1].size());
}

// The whole string must be a number: "42" gives 42, while "42x", "--squash", an empty string and a
// value that overflows all give 0.
std::int64_t AtoiOrZero(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::int64_t FirstInt(const RE2& re, std::string_view line) {
  auto c = FirstCapture(re, line);
  return c ? AtoiOrZero(*c) : 0;
}

// The command's segments (between and-lists, or-lists, semicolons, pipes and line
// feeds), each as its fields with leading environment assignments dropped.
std::vector<std::vector<std::string>> Segments(std::string_view command) {
  std::vector<std::vector<std::string>> out;
  const RE2& sep = *commandPatterns().separator;
  std::size_t pos = 0;
  auto add = [&](std::string_view seg) {
    std::vector<std::string> f;
    for (std::string_view w : lib::Fields(seg)) f.emplace_back(w);
    // "FOO=1 git commit" drops one field and starts at git. A field that begins with = has no
    // variable name, so it ends the run of assignments.
    std::size_t drop = 0;
    while (drop < f.size() && f[drop].find('=') != std::string::npos && f[drop][0] != '=') ++drop;
    f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(drop));
    out.push_back(std::move(f));
  };
  // The bound is inclusive, so "ls;" yields "ls" and then an empty segment; callers must accept a
  // segment without fields. Each separator has at least one character, so pos always advances.
  while (pos <= command.size()) {
    re2::StringPiece m;
    if (!sep.Match(command, pos, command.size(), RE2::UNANCHORED, &m, 1)) {
      add(command.substr(pos));
      break;
    }
    // The match points into command, so the pointer difference is its offset. In "ls; git push"
    // the semicolon is at 2 and the next segment starts at 3.
    std::size_t start = static_cast<std::size_t>(m.data() - command.data());
    add(command.substr(pos, start - pos));
    pos = start + m.size();
  }
  return out;
}

bool HasPrefixFields(const std::vector<std::string>& fields, std::initializer_list<std::string_view> row) {
  // Keeps the indexing below in range, and lets an empty segment match no row.
  if (fields.size() < row.size()) return false;
  std::size_t i = 0;
  for (std::string_view r : row) {
    if (fields[i++] != r) return false;
  }
  return true;
}

// "git" followed by the fields from the first one that is not an option on; -C and -c
// take the field after them.
std::vector<std::string> NormaliseGit(const std::vector<std::string>& f) {
  // Other commands pass through unchanged, so the gh rows can be tested on the same result.
  if (f.empty() || f[0] != "git") return f;
  std::size_t i = 1;
  while (i < f.size()) {
    if (f[i] == "-C" || f[i] == "-c") {
      // May step past the end when -C or -c is the last field; both loops test i against the size,
      // and the result is then just "git". For "git -C repo -c user.name=x --no-pager commit" i
      // goes 1, 3, 5, 6 and stops at commit.
      i += 2;
    } else if (!f[i].empty() && f[i][0] == '-') {
      ++i;
    } else {
      break;
    }
  }
  std::vector<std::string> out{"git"};
  for (; i < f.size(); ++i) out.push_back(f[i]);
  return out;
}

}  // namespace

// The verb test comes before the question mark, so "Fix why the parser crashes?" is not a
// question.
bool IsQuestion(std::string_view text) {
  std::string_view t = lib::TrimSpace(text);
  if (t.empty() || t.size() > kQuestionLimit) return false;
  const TaskPatterns& p = taskPatterns();
  if (Search(*p.action_verbs, t)) return false;
  return t.back() == '?' || Search(*p.question_start, t);
}

// A text that fails IsQuestion can still become an investigation through its label: "Why does the
// build fail?" is vetoed by "build", then labelled by "why".
std::string ClassifyTask(std::string_view text) {
  if (IsQuestion(text)) return "investigation";
  for (const auto& [label, re] : taskPatterns().labels) {
    if (Search(*re, text)) return label;
  }
  return "other";
}

// Returns the kind and the normalised fields of the first segment that matches, so "git commit &&
// git push" is a commit. Both are empty when none does.
std::pair<std::string, std::vector<std::string>> ClassifyGitCommand(std::string_view command) {
  if (command.size() > kCommandLimit) return {};
  for (auto& seg : Segments(command)) {
    std::vector<std::string> f = NormaliseGit(seg);
    if (HasPrefixFields(f, {"git", "commit"})) return {"commit", std::move(f)};
    if (HasPrefixFields(f, {"git", "push"})) return {"push", std::move(f)};
    if (HasPrefixFields(f, {"gh", "pr", "create"})) return {"pr_create", std::move(f)};
    if (HasPrefixFields(f, {"gh", "pr", "merge"})) return {"pr_merge", std::move(f)};
  }
  return {};
}

// The runner must lead its segment once assignments are dropped, so "echo pytest" names none.
std::string ClassifyTestCommand(std::string_view command) {
  if (command.size() > kCommandLimit) return {};
  for (const auto& f : Segments(command)) {
    if (HasPrefixFields(f, {"go", "test"})) return "go_test";
    if (HasPrefixFields(f, {"pytest"}) || HasPrefixFields(f, {"python", "-m", "pytest"}) ||
        HasPrefixFields(f, {"python3", "-m", "pytest"}))
      return "pytest";
    if (HasPrefixFields(f, {"npx", "jest"}) || HasPrefixFields(f, {"jest"})) return "jest";
    if (HasPrefixFields(f, {"npx", "vitest"}) || HasPrefixFields(f, {"vitest"})) return "vitest";
    if (HasPrefixFields(f, {"cargo", "test"})) return "cargo_test";
  }
  return {};
}

// Returns passed, then failed. For go_test these count package lines; for the other runners they
// add up the numbers on the summary lines.
std::pair<std::int64_t, std::int64_t> ParseTestCounts(std::string_view runner, std::string_view output) {
  if (output.size() > kCommandLimit) return {0, 0};
  const CountPatterns& p = countPatterns();
  // Stays null only for go_test, which the loop uses to tell the two ways of counting apart.
  const RE2* summary = nullptr;
  if (runner == "pytest") summary = p.pytest.get();
  else if (runner == "jest") summary = p.jest.get();
  else if (runner == "vitest") summary = p.vitest.get();
  else if (runner == "cargo_test") summary = p.cargo.get();
  else if (runner != "go_test") return {0, 0};
  // Every pattern is anchored at the line's start with a literal word, so a line that
  // does not begin with it is passed over without running the pattern: an output of a
  // megabyte has tens of thousands of lines, and the rules have 50 ms.
  std::string_view lead = runner == "go_test" ? "" : runner == "pytest" ? "=" : runner == "cargo_test" ? "test result: " : "Tests";
  std::int64_t passed = 0, failed = 0;
  for (std::string_view line : SplitLines(output)) {
    if (!summary) {
      if (line.starts_with("ok") && Search(*p.go_ok, line)) ++passed;
      else if (line.starts_with("FAIL") && Search(*p.go_fail, line)) ++failed;
      continue;
    }
    // Serves only the cheap prefix check. The jest and vitest patterns allow leading whitespace
    // themselves and run on the untouched line.
    std::string_view start = line;
    if (runner == "jest" || runner == "vitest") {
      while (!start.empty() && (start[0] == ' ' || (start[0] >= '\t' && start[0] <= '\r'))) start.remove_prefix(1);
    }
    if (!start.starts_with(lead)) continue;
    if (Search(*summary, line)) {
      // Several summaries add up: "== 1 passed ==" followed by "== 2 failed, 4 passed ==" gives 5
      // passed and 2 failed. A number that is absent counts as 0.
      passed += FirstInt(*p.passed, line);
      failed += FirstInt(*p.failed, line);
    }
  }
  return {passed, failed};
}

// The command alone decides whether there is a record; the output only supplies the hash or the
// pull request number.
std::optional<Micro> GitMicro(std::string_view output, const Call& call) {
  std::string command = CommandOf(call.input);
  auto [kind, fields] = ClassifyGitCommand(command);
  if (kind.empty()) return std::nullopt;
  Micro m;
  m.kind = "git";
  m.ts = call.at;
  m.cls = kind;
  // An oversized output is emptied, not refused: the action is still recorded, and a merge can
  // still take its number from the command.
  if (output.size() > kCommandLimit) output = {};
  const CommandPatterns& p = commandPatterns();
  if (kind == "commit") {
    // Looks only at the commit's own segment, so a --dry-run given to another command in the line
    // has no effect.
    for (const auto& f : fields) {
      if (f == "--dry-run") return std::nullopt;
    }
    // The bracketed line is preferred. A bare leading hash is accepted only if the command also
    // ran git log, as other output may begin a line with hex digits.
    if (auto c = FirstCapture(*p.commit_line, output)) {
      m.sha = std::string(*c);
    } else if (command.find("git log") != std::string::npos) {
      if (auto l = FirstCapture(*p.log_line, output)) m.sha = std::string(*l);
    }
  } else if (kind == "pr_create" || kind == "pr_merge") {
    // Tries a link, then #N, then for a merge the field after "gh pr merge". "gh pr merge 42"
    // gives 42, but with --squash in that place the number is 0.
    if (auto c = FirstCapture(*p.pr_link, output)) {
      m.pr = AtoiOrZero(*c);
    } else if (auto n = FirstCapture(*p.pr_number, output)) {
      m.pr = AtoiOrZero(*n);
    } else if (kind == "pr_merge" && fields.size() > 3) {
      m.pr = AtoiOrZero(fields[3]);
    }
  }
  return m;
}

// ---- prompts -----------------------------------------------------------------------

namespace {

struct PromptPatterns {
  std::unique_ptr<RE2> constraints, plan, repro, go_on, resumed, git_request, file_ref;
};

const PromptPatterns& promptPatterns() {
  static const PromptPatterns p = [] {
    PromptPatterns c;
    c.constraints = Compile(R"((?i)\b(must|must not|should not|do not|don'?t|never|avoid|without|only|keep)\b)");
    c.plan = Compile(
        R"((?i)\b(plan|step[- ]by[- ]step|outline|propose|design first|before (you )?(code|implement|writing))\b)");
    // The code fence stands outside the \b pair: a backtick is not a word character, so a fence
    // alone on its line has no word boundary.
    c.repro = Compile(R"((?i)\b(repro(duce)?|steps to|expected|actual|stack ?trace|traceback|error:)\b|```)");
    c.go_on = Compile(R"((?i)^\W*(continue|keep going|go ahead|proceed|also|then|next|yes|ok(ay)?|again)\b)");
    // Has no (?i), unlike its neighbours: the sentence must appear in exactly this case, with
    // nothing but non-word characters before it.
    c.resumed = Compile(R"(^\W*This session is being continued from a previous conversation)");
    c.git_request = Compile(
        R"((?i)^\W*(commit|push|merge|ship|rebase|open (a |the )?(pr|pull request)|create (a |the )?(pr|pull request)|resolve (the )?conflicts?)\b)");
    // The closing \b forces the full extension: in "app.json" the js alternative matches first but
    // is followed by "o", so json is taken.
    c.file_ref = Compile(R"([\w./-]+\.(go|py|ts|tsx|js|jsx|rs|java|kt|swift|rb|cs|cpp|c|h|md|ya?ml|json|toml|tf|sql|sh)\b)");
    return c;
  }();
  return p;
}

}  // namespace

// The flags are independent and may all be set together; having a goal means having any label but
// "other".
PromptTraits ReadPrompt(std::string_view text) {
  const PromptPatterns& p = promptPatterns();
  PromptTraits t;
  t.label = ClassifyTask(text);
  if (t.label != "other") t.flags |= kHasGoal;
  if (Search(*p.constraints, text)) t.flags |= kConstraints;
  if (Search(*p.plan, text)) t.flags |= kPlan;
  if (Search(*p.repro, text)) t.flags |= kRepro;
  if (Search(*p.go_on, text)) t.flags |= kGoOn;
  if (Search(*p.resumed, text)) t.flags |= kResumed;
  if (Search(*p.git_request, text)) t.flags |= kGitRequest;
  std::size_t pos = 0;
  // Counts mentions, not distinct files, and stops at 1000. In "see a.go and b.py" the first match
  // ends at 8, and the search for the second resumes there.
  while (t.file_refs < 1000 && pos <= text.size()) {
    re2::StringPiece m;
    if (!p.file_ref->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    ++t.file_refs;
    std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return t;
}

}  // namespace facts
