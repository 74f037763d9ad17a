// The Velmora intent context: which repositories are in scope, which prompts read as
// instructions, the experiment arm that mutes the context, and the texts.
#include <re2/re2.h>

#include <algorithm>

#include "agentenv/agentenv.h"
#include "guard/team.h"
#include "guard/velmora.h"
#include "lib/files.h"
#include "lib/text.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace guard {

// The common tail of both intent texts, sentence by sentence.
#define VELMORA_INTENT_TAIL                                                                                          \
  "Then read `decisions`: \"governs\" entries apply to that code whether or not the instruction mentions them; "     \
  "\"related\" entries are what the instruction is about. If the instruction contradicts a decision whose validity " \
  "is current, say which decision, cite its title, and ask before proceeding; treat contested or unverified "        \
  "decisions as questions to raise, not rules. If `degraded` names anything, say the check was partial. Do not "     \
  "paste decision excerpts into your reply; cite titles. If `related_context` is unavailable, say so once and "      \
  "continue. If you asked or flagged because of a decision, then once the person has answered call `record` with "   \
  "`kind` \"outcome\", `decision_ids` (the \"<source_type>:<id>\" keys you cited), `action` (\"asked\" or "          \
  "\"flagged\") and `user_choice` (\"accepted\", \"overrode\" or \"edited\"); never include instruction, code or "   \
  "excerpt text in it."

// A const at namespace scope is local to its file unless it is declared extern, and other files
// use these texts. The tail is joined on at compile time and ends without a space, which is why
// TaskContext begins its sentence with one.
extern const std::string_view kPromptIntentText =
    "Velmora intent check (opt-in hook). Before changing code for this instruction, call the Velmora tool "
    "`related_context` with `intent` set to the instruction text as written, `files` set to the files you expect to "
    "touch, and `repo` as owner/name if known. " VELMORA_INTENT_TAIL;

// Given once for a whole conversation, before there is a prompt to judge, so the text itself tells
// the model what to skip. For single prompts, PromptIntent and IsInstruction make that choice in
// code.
extern const std::string_view kSessionStartText =
    "Velmora intent check (opt-in, added by tessarin guard at the start of this conversation). For each instruction "
    "in this conversation that asks you to change code, before changing it call the Velmora tool `related_context` "
    "with `intent` set to the instruction text as written, `files` set to the files you expect to touch, and `repo` "
    "as owner/name if known. Skip it for questions, approvals, status chatter, and any instruction containing the "
    "word novelmora. " VELMORA_INTENT_TAIL;

#undef VELMORA_INTENT_TAIL

extern const std::string_view kVelmoraLongHint =
    "Velmora (this organization's memory) is connected. If this prompt touches the organization's history, "
    "decisions, or why something is the way it is, ask Velmora before answering or searching: `recall` for past "
    "pull requests, issues, decisions, RFCs, docs and Slack, with your own focused query rather than this prompt "
    "verbatim; `related_context` once before the first edit to code you change. Prefer these over gh search, git "
    "log and grepping docs or other repositories. Asked whether a decision, policy or doc still holds, `recall` it "
    "first, then check the code. When your work confirms or contradicts a decision, RFC or doc Velmora cited, call "
    "`set_validity` with its citation key (`current`, or `outdated` once the person agrees). Skip them when the "
    "prompt is not about this organization.";

// Gives the advice of kVelmoraLongHint in fewer words, so a change to the tools named in one
// belongs in the other as well.
extern const std::string_view kVelmoraShortHint =
    "Velmora: if this touches org history or decisions, or asks whether one still holds, `recall` (your own query) "
    "or `related_context` before editing; prefer it over gh search, git log and grepping docs; `set_validity` when "
    "your work confirms or contradicts a cited decision.";

// The text promises that it appears once per session and that running the same search again goes
// through, so the code that sends it has to keep to both.
extern const std::string_view kVelmoraNudgeText =
    "Tessarin guard (once per session): this looks like a search of the organization's history or docs. Velmora "
    "holds that history: pull requests, issues, decisions, RFCs, Slack and docs across its repositories, with "
    "citations. Call the Velmora `recall` tool with your own focused query first (or `related_context` for the "
    "decisions behind code you are changing); if it does not answer or the tool is unavailable, run this again and "
    "it will go through.";

namespace {

// The arm file is a few dozen bytes; anything far beyond is not the one we wrote.
constexpr std::size_t kArmFileLimit = 64u << 10;
// How long a fetched "off" arm mutes the context: 35 minutes.
constexpr double kArmFreshSeconds = 2100;

// "That `task`" refers to the sentence TaskContext puts before it, so this text makes no sense
// without a task hint.
constexpr std::string_view kRecordSentence =
    "Call `record` with `kind` \"verdict\" and that `task` only when the developer explicitly accepts or rejects "
    "your edit in their own words; never because a tool call, test or build succeeded.";

// Compiled on first use: most hooks never look at a prompt.
const RE2& QuestionPattern() {
  // The static is set up once, even with several threads, and is never deleted, so nothing can use
  // it after its destruction at exit. The \b after the words keeps "island" from counting as "is".
  static const RE2* re =
      new RE2(R"((?i)^(what|why|how|who|which|is|are|was|were|do|does|did|can|could|should|would|will|has|have)\b)");
  return *re;
}

// Both patterns are ASCII words under (?i). RE2 folds only two letters outside ASCII
// onto ASCII ones (the long s onto s, the Kelvin sign onto k), so a text without them
// matches only where a word stands in ASCII, in some case: a plain search decides most
// texts, and the expressions are compiled for the others alone.
bool HasFoldingLetter(std::string_view text) {
  // These are the UTF-8 bytes of U+017F, the long s, and U+212A, the Kelvin sign.
  return text.find("\xC5\xBF") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change. The bytes of a multibyte UTF-8 character all lie above that range, so
    // such characters pass through whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a chatter match holds whatever else it does (merged, deployed and approved hold
// the word before their endings; thanks and thank you hold thank).
constexpr std::string_view kChatterWords[] = {"approve", "lgtm",     "merge",      "deploy",      "restarted",
                                              "logged in", "continue", "let's go",  "lets go",     "thank",
                                              "looks good", "sounds good", "go ahead", "ship it"};
// The words a question starts with.
constexpr std::string_view kQuestionWords[] = {"what", "why", "how",    "who",   "which",  "is",   "are",
                                               "was",  "were", "do",    "does",  "did",    "can",  "could",
                                               "should", "would", "will", "has", "have"};

// The word list is only a first sieve and the pattern decides: "Island" passes the list through
// "is" and then fails at the word boundary. A word added to the pattern must be added to
// kQuestionWords too, or plain ASCII prompts starting with it are turned away here.
bool StartsAsQuestion(std::string_view text) {
  if (!HasFoldingLetter(text) &&
      std::none_of(std::begin(kQuestionWords), std::end(kQuestionWords), [text](std::string_view w) {
        return text.size() >= w.size() && lib::EqualFoldASCII(text.substr(0, w.size()), w);
      })) {
    return false;
  }
  return RE2::PartialMatch(text, QuestionPattern());
}

bool IsWebAddress(std::string_view word) {
  std::size_t sep = word.find("://");
  if (sep == std::string_view::npos || sep + 3 >= word.size()) return false;
  std::string_view scheme = word.substr(0, sep);
  return lib::EqualFold(scheme, "http") || lib::EqualFold(scheme, "https");
}

// Joins the words from index from up to but not including to; an empty range gives an empty
// string.
std::string Join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

const RE2& VelmoraChatterPattern() {
  // Matches anywhere in the text, but only whole words: "merge" and "merged" count, "emerge" and
  // "merging" do not. The apostrophe is optional, so "lets go" counts as well.
  static const RE2* re = new RE2(
      R"((?i)\b(approved?|lgtm|merge(?:d)?|deploy(?:ed)?|restarted|logged in|continue|let'?s go|thanks|thank you|)"
      R"(looks good|sounds good|go ahead|ship it)\b)");
  return *re;
}

bool IsVelmoraChatter(std::string_view text) {
  if (!HasFoldingLetter(text)) {
    const std::string lower = LowerASCII(text);
    // A plain substring search may let too much through but must not miss a match: "emerge" gets
    // past it and the pattern then rejects it. Each alternative in the pattern therefore needs a
    // word in kChatterWords that is contained in it.
    if (std::none_of(std::begin(kChatterWords), std::end(kChatterWords),
                     [&lower](std::string_view w) { return lower.find(w) != std::string::npos; })) {
      return false;
    }
  }
  return RE2::PartialMatch(text, VelmoraChatterPattern());
}

std::vector<std::string> SplitOrgs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the size itself, so the empty piece after a final comma is still visited
  // and dropped. "a, ,b," gives "a" and "b": the blank between the commas is trimmed away, and the
  // last round starts at 6, the size, and ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = lib::TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The first source that has an answer wins and the sources are not combined: the environment, then
// the team's settings, then an empty list. The second member tells the caller which one it was.
IntentOrgList IntentOrgs(const std::string& home) {
  const agentenv::Lookup& look = agentenv::ProcessLookup();
  std::optional<std::string> env = look ? look("VELMORA_HOOK_ORGS") : std::nullopt;
  // A blank variable counts as unset. One holding only a comma is not blank, so it wins with an
  // empty list and puts no repository in scope.
  if (env && !lib::TrimSpace(*env).empty()) return {SplitOrgs(*env), "env"};
  // A list that is known but empty is still an answer and is returned as such, without falling
  // through to the default.
  if (auto team = LoadTeam(home); team && team->IntentOrgsKnown) return {team->IntentOrgs, "velmora"};
  return {{}, "default"};
}

// Every doubt ends in false: no directory, no resolver, no repository found, or an empty list of
// organizations.
bool IntentInScope(const std::string& home, const std::string& dir, const RepoResolver& resolver) {
  if (dir.empty() || !resolver) return false;
  std::string repo = resolver(dir).first;
  // The owner is what stands before the first slash, or the whole string if there is none. It is a
  // view into repo, so repo must outlive the loop below.
  std::string_view owner = std::string_view(repo).substr(0, repo.find('/'));
  if (owner.empty()) return false;
  for (const std::string& org : IntentOrgs(home).orgs) {
    if (lib::EqualFold(org, owner)) return true;
  }
  return false;
}

task::Hint IntentTask(const std::string& dir, const std::string& session, const RepoResolver& resolver) {
  task::Hint h = task::Detect(dir, resolver);
  // A default branch is shared by unrelated work and does not tell one task from another, so it is
  // left out of the hint and the session has to do that.
  if (task::IsDefaultBranch(h.Branch)) h.Branch.clear();
  h.SessionID = session;
  return h;
}

std::string TaskContext(const task::Hint& hint) {
  // Without a hint the record sentence goes too, since it speaks of a task that would not have
  // been named.
  if (hint.Empty()) return {};
  // The hint's JSON is written with "<", ">" and "&" escaped, as every hook answer is.
  return " Pass `task` = " + hint.JSON() + " to `related_context`. " + std::string(kRecordSentence);
}

// Leans towards silence: fewer than four words, a question mark anywhere (even inside a link), a
// question word at the start, or nothing but web addresses each rule the prompt out before its
// wording is checked for chatter.
bool IsInstruction(std::string_view prompt) {
  std::string_view text = lib::TrimSpace(prompt);
  std::vector<std::string_view> words = lib::Fields(text);
  if (words.size() < 4) return false;
  if (text.find('?') != std::string_view::npos) return false;
  if (StartsAsQuestion(text)) return false;
  if (std::all_of(words.begin(), words.end(), IsWebAddress)) return false;
  std::vector<std::string_view> plain;
  for (std::string_view w : words) {
    if (w.find('/') == std::string_view::npos) plain.push_back(w);
  }
  std::size_t n = plain.size();
  // Takes up to three words from each end, which may overlap in a short text. The ellipsis between
  // them keeps a phrase from forming across the gap, as "go" and "ahead" otherwise could.
  std::size_t edge = std::min<std::size_t>(n, 3);
  std::string full = Join(plain, 0, n);
  std::string ends = Join(plain, 0, edge) + " …";
  if (edge > 0) ends += " " + Join(plain, n - edge, n);
  // Under nine words, chatter anywhere rules the prompt out; from nine on, only the ends count.
  // "Please fix the retry code so merge conflicts show in the log" has twelve words and is tested
  // as "Please fix the … in the log", so the "merge" in its middle does no harm.
  if (n < 9 && IsVelmoraChatter(full)) return false;
  return !IsVelmoraChatter(ends);
}

// True only for a readable, recent file that says "off". A missing, oversized or malformed file
// gives false, so the context stays on when the arm is unknown.
bool ArmOffToday(const std::string& home, const lib::Time& now) {
  lib::FileText f = lib::ReadRegularFile(velmoratelemetry::ArmPath(home), kArmFileLimit);
  if (f.error) return false;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return false;
  auto arm = v->find("arm");
  if (arm == v->end() || !arm->is_string() || arm->get_ref<const std::string&>() != "off") return false;
  auto at = v->find("fetched_at");
  if (at == v->end() || !at->is_number()) return false;
  double age = static_cast<double>(now.UnixSeconds()) - at->get<double>();
  // Both ends are included: an arm fetched 2100 seconds ago still mutes, one of 2101 does not. A
  // time in the future gives a negative age and is ignored, so a wrong clock cannot mute the
  // context for long.
  return age >= 0 && age <= kArmFreshSeconds;
}

std::string PromptIntent(const std::string& home, std::string_view prompt, const std::string& cwd,
                         const std::string& session, const RepoResolver& resolver) {
  std::string_view p = lib::TrimSpace(prompt);
  // A leading slash marks a command for the host, not an instruction; the text is trimmed first,
  // so spaces before the slash do not hide it.
  if (p.empty() || p.front() == '/') return {};
  // The opt-out word counts in any case and anywhere in the prompt, even as part of a longer word.
  if (lib::ToLower(p).find("novelmora") != std::string::npos) return {};
  // The scope first: it reads the checkout's origin and the team's orgs, while the
  // instruction test may compile two regular expressions (a million instructions, more
  // than the rest of a prompt hook), which a prompt outside the team's repositories
  // never needs.
  if (!IntentInScope(home, cwd, resolver) || !IsInstruction(p)) return {};
  // The arm file is read last, so only prompts that would otherwise get the context cost a read.
  if (ArmOffToday(home, SystemNow())) return {};
  return std::string(kPromptIntentText) + TaskContext(IntentTask(cwd, session, resolver));
}

lib::json::Value CursorSessionStart(const std::string& home, const std::string& root, const std::string& session,
                                    const RepoResolver& resolver) {
  lib::json::Value v = lib::json::Value::object();
  // Out of scope, the answer is an empty object and not null, so it can be written out like any
  // other answer.
  if (!IntentInScope(home, root, resolver)) return v;
  v["additional_context"] = std::string(kSessionStartText) + TaskContext(IntentTask(root, session, resolver));
  return v;
}

// Appends to out without clearing it and ends the answer with a newline. Sorted keys give the same
// bytes for the same value, whatever order its members were added in.
void WriteHookAnswer(std::string& out, const lib::json::Value& v) {
  lib::json::WriteOptions o;
  o.escape_html = true;
  o.sort_keys = true;
  out += lib::json::Dump(v, o);
  out += '\n';
}

}  // namespace guard
