// tessarin feedback accept | reject
#include "commands/platform/feedback_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "account/velmora_target.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/platform/door.h"
#include "config/config.h"
#include "config/paths.h"
#include "generator/uuid.h"
#include "guard/guard.h"
#include "guard/human.h"
#include "guard/team.h"
#include "httpc/httpc.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "platform/platform_api.h"
#include "proc/proc.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace platformcmd {
using namespace cli;

namespace {

struct FeedbackOptions {
  std::string reason, decision, ref, task, session;
  std::int64_t issue = 0, pr = 0;
};
// The accept and reject commands bind their flags to this one object. It is static because the
// flag parser keeps pointers into it that are used after newFeedbackCmd has returned.
FeedbackOptions& FeedbackCmdOptions() {
  static FeedbackOptions o;
  return o;
}

struct Reason {
  std::string_view code, text;
};
// Codes must be upper case with underscores, because normalizeReason turns input into that form
// before comparing. The kebab form people type is derived from them, so a new row also reaches the
// flag's help and the error message.
constexpr Reason kReasons[] = {
    {"WRONG_APPROACH", "solves the problem the wrong way"},
    {"INCORRECT", "does not do what was asked"},
    {"INCOMPLETE", "is missing part of the task"},
    {"OUT_OF_SCOPE", "changes more than was asked"},
    {"STYLE", "does not follow the codebase's conventions"},
    {"VIOLATES_DECISION", "contradicts a recorded decision"},
    {"BREAKS_CHECKS", "breaks tests, lint or the build"},
    {"SECURITY", "introduces a security problem"},
    {"LOOKS_GOOD", "accepted as is"},
    {"ACCEPTED_WITH_CHANGES", "accepted after you changed it"},
    {"OTHER", "another reason"},
};

// Turns a code back into the form typed on the command line: WRONG_APPROACH becomes
// wrong-approach.
std::string Kebab(std::string_view code) {
  std::string s = lib::ToLower(code);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The usual text forms of a UUID: 8-4-4-4-12, with "urn:uuid:" or braces around it,
// or 32 hex digits.
bool ParseUUID(std::string_view s) {
  // 45 is the nine characters of the prefix plus the 36 of the dashed form, which the checks below
  // then judge.
  if (s.size() == 45 && lib::EqualFold(s.substr(0, 9), "urn:uuid:")) s.remove_prefix(9);
  // 38 is the dashed form plus two braces, so the 36 characters between them are kept.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) {
    for (char c : s) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes follow groups of 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23. Version
    // and variant digits aren't looked at, so a value of the right shape passes whatever its
    // digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

}  // namespace

// Holds the terminal check, the repository lookup, the edit name and the sending as replaceable
// functions. The reference leads to one object for the process, so a replacement put in here is
// what feedbackHint, feedbackBody and runFeedback call from then on.
feedbackSeams& feedbackEffects() {
  static feedbackSeams s{
      .human_at_terminal = guard::HumanAtTerminal,
      .repo_resolver = guard::GitRepo,
      .current_edit_ref = currentEditRef,
      .post = postFeedback,
  };
  return s;
}

// Keeps the table's order and its upper-case codes, unlike feedbackReasonList, which sorts the
// kebab names.
std::vector<std::pair<std::string, std::string>> feedbackReasons() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Reason& r : kReasons) out.emplace_back(r.code, r.text);
  return out;
}

std::string feedbackReasonList() {
  std::vector<std::string> names;
  for (const Reason& r : kReasons) names.push_back(Kebab(r.code));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Returns the code in table form and whether it is acceptable. " wrong-approach " gives
// WRONG_APPROACH and true; "bad" gives BAD and false. An empty or blank reason is acceptable,
// since giving one is optional.
std::pair<std::string, bool> normalizeReason(std::string_view reason) {
  std::string code(lib::TrimSpace(reason));
  for (char& c : code) {
    if (c == '-') c = '_';
  }
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.empty()) return {code, true};
  for (const Reason& r : kReasons) {
    if (r.code == code) return {code, true};
  }
  return {code, false};
}

// Names the edit after HEAD: commit@ and the short hash when tracked files are unchanged,
// worktree@ when some are modified. Files git doesn't track are ignored, so a stray new file
// doesn't turn a commit into a worktree edit. Outside a repository, or before its first commit,
// the result is empty.
std::string currentEditRef(const std::string& dir) {
  auto hash = guard::GitRunner()({"-C", dir, "rev-parse", "--short=12", "HEAD"});
  if (!hash) return {};
  std::string h(lib::TrimSpace(*hash));
  if (h.empty()) return {};
  auto status = guard::GitRunner()({"-C", dir, "status", "--porcelain", "--untracked-files=no"});
  // A failed status call is treated like a clean tree, because the hash is already known to be
  // good.
  if (!status || lib::TrimSpace(*status).empty()) return "commit@" + h;
  return "worktree@" + h;
}

// Starts from what the repository in dir reveals, then lays the flags over it.
task::Hint feedbackHint(const std::string& dir, const feedbackFlags& f) {
  task::Hint h = task::Detect(dir, feedbackEffects().repo_resolver);
  h.Issue = f.issue;
  h.PR = f.pr;
  h.TaskID = f.task;
  h.SessionID = f.session;
  // The default branch is shared by many tasks and can't identify one, so its name is dropped and
  // not sent.
  if (task::IsDefaultBranch(h.Branch)) h.Branch.clear();
  return h;
}

// Builds the event to send, and returns the normalised reason beside it for runFeedback to print.
// The flags are checked before git is asked anything, so a typing mistake fails at once.
lib::Result<std::pair<lib::json::Value, std::string>> feedbackBody(const std::string& verdict, const feedbackFlags& f) {
  auto [code, ok] = normalizeReason(f.reason);
  if (!ok) return lib::Fail(UsageError("--reason must be one of: " + feedbackReasonList()));
  if (!f.decision.empty() && !ParseUUID(f.decision)) {
    return lib::Fail(UsageError("--decision is the decision_id Velmora returned (a UUID)"));
  }
  // The error_code form doesn't throw when the current directory has been deleted; the lookups
  // then get an empty path.
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) dir.clear();
  task::Hint hint = feedbackHint(dir, f);
  std::string ref = f.ref;
  // HEAD is the fallback only when neither --ref nor --decision is given. With a decision alone,
  // edit_ref stays empty, as the decision already points to the edit.
  if (f.ref.empty() && f.decision.empty()) ref = feedbackEffects().current_edit_ref(dir);
  // A decision is enough without a task. Otherwise the task is tested first and the edit second,
  // so someone lacking both is told about the task.
  if (f.decision.empty() && hint.Empty()) {
    return lib::Fail(NewUserError("KQ-FEEDBACK-002", "Couldn't tell which task this is.")
                         .WithDetail("Not on a feature branch of a GitHub repository, and no --issue, --pr, --task or "
                                     "--decision was given.")
                         .WithHint("run it in the repository on the task's branch, or pass --issue N"));
  }
  if (f.decision.empty() && ref.empty()) {
    return lib::Fail(UsageError("pass --ref (a commit) or --decision: there is no commit here to name the edit by"));
  }
  // Each run makes its own id, so running the command twice sends two different events.
  auto id = generator::NewUUIDv4();
  if (!id) return lib::Fail(id.error());
  lib::json::Value b = lib::json::Value::object();
  b["event_id"] = *id;
  // Works because both verbs take a plain "ed": accept becomes accepted, reject becomes rejected.
  // A verb such as "approve" would not fit.
  b["verdict"] = verdict + "ed";
  b["decision_id"] = f.decision;
  b["edit_ref"] = ref;
  b["reason_code"] = code;
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  b["occurred_at"] = lib::FormatRFC3339(lib::UtcTime(now));
  // With only a decision there may be no task to describe, and then the key is left out instead of
  // sent empty.
  if (!hint.Empty()) b["task"] = hint.ToJSON();
  return std::pair{std::move(b), code};
}

// Sends one request for the organisation in target, with the token its caller supplies. A null
// body sends none, and a null out means the content of a successful answer is ignored.
lib::Error velmoraCall(std::stop_token stop, const std::string& method, const std::string& token,
                       const std::string& path, const guard::TeamConfig& target, const std::string* body,
                       lib::json::Value* out) {
  std::string base = target.API;
  // The path begins with a slash, so one at the end of the base would be doubled: "/api/" and
  // "/v1/feedback" would give "/api//v1/feedback".
  if (!base.empty() && base.back() == '/') base.pop_back();
  httpc::Request req;
  req.method = method;
  req.url = base + path;
  // The organisation id becomes a header value, so it is checked before the headers are built and
  // a bad one stops the call before anything is sent.
  if (lib::Error e = platform::checkHeaderValue(target.Org, "the organization id")) return e;
  req.headers = {{"Authorization", "Bearer " + token}, {"X-Org-ID", target.Org}};
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The time limit comes from the stop token: postFeedback passes in that of its 20-second
  // deadline.
  req.timeout = std::chrono::milliseconds(0);
  req.max_body = 1u << 20;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return r.error();
  // isSyncAuthError looks for these words in lower case, so changing them here would turn a
  // sign-in problem into a general failure.
  if (r->status == 401) return lib::Err("401 unauthorized");
  if (r->status >= 200 && r->status < 300) {
    if (!out) return {};
    auto v = lib::json::Parse(r->body);
    if (!v) return v.error();
    *out = std::move(*v);
    return {};
  }
  // The answer's text may quote the request, the token included.
  std::string msg = ui::TruncateBytes(ui::ScrubSecrets(r->body), ui::kMessageLimit);
  // The text was scrubbed before it was shortened. The other way round, a cut through the middle
  // of a secret could leave a piece the scrubber no longer recognises.
  return lib::Err(fmt::format("{} {}: {} {}", method, path, r->status, msg));
}

// Tells whether signing in again is the remedy. A typed error is compared by its exact code; if
// that doesn't match, or there is none, the message text is searched, which also catches the 401
// from velmoraCall.
bool isSyncAuthError(const lib::Error& err) {
  if (!err) return false;
  if (const auth::AuthError* a = auth::FindAuthError(err)) {
    for (std::string_view c : {"not_logged_in", "token_expired", "token_revoked", "invalid_grant", "invalid_token",
                               "session_expired", "session_revoked", "invalid_refresh_token"}) {
      if (a->Code == c) return true;
    }
  }
  // The message is lowered before the search, so the words in the list below must stay lower case
  // to match.
  std::string text = lib::ToLower(err.Message());
  for (std::string_view m : {"not_logged_in", "not signed in", "token_expired", "token_revoked", "invalid_grant",
                             "invalid_refresh_token", "401 unauthorized"}) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

lib::Result<lib::json::Value> postFeedback(std::stop_token, const lib::json::Value& body) {
  // One deadline covers finding the target and sending the request, so together they get 20
  // seconds. It stays in scope until the function returns, because its token is in use throughout.
  platform::Deadline limit(std::chrono::seconds(20));
  std::stop_token stop = limit.Token();
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auto target = account::velmoraTarget(stop, m);
  if (!target) return lib::Fail(target.error());
  // Encoded once, outside the callback: should the callback run again with another token, the same
  // event_id goes out. Sorted keys keep the text the same for the same content.
  std::string encoded = lib::json::Dump(body, {.sort_keys = true});
  lib::json::Value answer;
  lib::Error err = m.AuthenticatedRequest(stop, [&](const std::string& token) {
    return velmoraCall(stop, "POST", token, "/v1/feedback", *target, &encoded, &answer);
  });
  if (err) {
    // The tests run from specific to general. An error already worded for the person is passed on
    // unchanged, and what nothing recognises ends as KQ-FEEDBACK-003 with its cause attached.
    if (err.Holds<CLIError>()) return lib::Fail(err);
    // A refresh refused for plain http: nothing was sent.
    if (lib::Error e = auth::insecureAPIError(err)) return lib::Fail(e);
    if (isSyncAuthError(err)) {
      return lib::Fail(NewUserError("KQ-AUTH-001", "Not signed in.").WithHint("run tessarin login, then retry").WithCause(err));
    }
    return lib::Fail(NewServerError("KQ-FEEDBACK-003", "Couldn't record your feedback.").WithCause(err));
  }
  return answer;
}

// Runs in a fixed order: the check for a person, the body, the sending, then the report. Checking
// for a person first means that a refused call asks git nothing and sends nothing.
lib::Error runFeedback(lib::cmd::Command& c, const std::string& verb, const feedbackFlags& f) {
  if (!feedbackEffects().human_at_terminal()) {
    return NewUserError("KQ-FEEDBACK-001", "Feedback can only be given by you, at an interactive terminal.")
        .WithDetail("An agent's shell cannot accept or reject its own edits, so this refuses in agent mode, even with "
                    "TESSARIN_AGENT=0.")
        .WithHint("run it yourself in a terminal outside the agent");
  }
  auto body = feedbackBody(verb, f);
  if (!body) return body.error();
  std::stop_source stop;
  auto answer = feedbackEffects().post(stop.get_token(), body->first);
  if (!answer) return answer.error();
  // The results of the reads are dropped, so an answer without these fields isn't treated as a
  // failure.
  std::int64_t accepted = 0, duplicates = 0;
  (void)lib::json::Read(*answer, "accepted", accepted);
  (void)lib::json::Read(*answer, "duplicates", duplicates);
  std::string task_id;
  // One event was sent, so the first entry is the one that belongs to it.
  if (const lib::json::Value* ev = lib::json::FindCI(*answer, "events"); ev && ev->is_array() && !ev->empty()) {
    (void)lib::json::Read((*ev)[0], "task_id", task_id);
  }
  std::string verdict = verb + "ed";
  const std::string& code = body->second;
  if (Opts().format == "json") {
    lib::json::Value r = lib::json::Value::object();
    // An answer with accepted 0 and duplicates 1 gives recorded false and duplicate true. The
    // duplicate and reason keys appear only when they apply, so a reader must allow for their
    // absence.
    r["recorded"] = accepted > 0;
    if (duplicates > 0) r["duplicate"] = true;
    r["verdict"] = verdict;
    if (!code.empty()) r["reason"] = code;
    r["task_id"] = task_id;
    r["event_id"] = body->first["event_id"];
    if (ui::UI* u = ui::Current()) return u->PrintJSON(r);
    return c.OutOrStdout().Write(lib::json::Dump(r, lib::json::kIndented) + "\n");
  }
  // A rejection reads like "recorded: rejected for t1 (wrong-approach)"; without a reason the
  // bracketed part is left out.
  std::string line = fmt::format("recorded: {} for {}", verdict, task_id);
  if (!code.empty()) line += " (" + Kebab(code) + ")";
  return c.OutOrStdout().Write(line + "\n");
}

std::unique_ptr<lib::cmd::Command> newFeedbackCmd() {
  auto g = std::make_unique<lib::cmd::Command>("feedback", "Tell Velmora whether you accept an agent's edit");
  g->long_help =
      "Records your verdict on the edit a coding agent just made, so Velmora can count\n"
      "correction cycles (rejections before an edit was accepted).\n\n"
      "The task comes from the repository and its branch unless --issue, --pr or --task\n"
      "names it. Only you, at your own terminal, can run this: it refuses inside an\n"
      "agent's shell. Only the verdict, the reason code and identifiers (repository,\n"
      "branch, commit, task, issue, pull request, session, decision) are sent, never code\n"
      "or a diff. Needs you to be signed in.";
  g->example =
      "  # Accept the edit on this branch\n  tessarin feedback accept\n\n"
      "  # Reject it\n  tessarin feedback reject --reason wrong-approach\n\n"
      "  # Reject the edit a Velmora decision led to\n"
      "  tessarin feedback reject --decision 3f2b8c1e-0000-4000-8000-000000000000 --reason violates-decision";
  for (const char* verb : {"accept", "reject"}) {
    std::string v = verb;
    std::string short_help = v == "accept" ? "Accept the agent's edit" : "Reject the agent's edit";
    auto c = std::make_unique<lib::cmd::Command>(v, short_help);
    c->long_help = short_help + ". See tessarin feedback --help for how the task is chosen and what is sent.";
    c->args = lib::cmd::NoArgs();
    c->annotations["supports_json"] = "true";
    // The verb is captured by value because the command outlives the loop. The options are read
    // inside the callback, when the flags have been parsed; copied at this point they would still
    // be empty.
    c->run = [v](lib::cmd::Command& cmd, const lib::cmd::Args&) {
      FeedbackOptions& o = FeedbackCmdOptions();
      // The values are matched by position, so this order must follow the fields of feedbackFlags.
      // Two strings swapped by mistake would still compile.
      return runFeedback(cmd, v, feedbackFlags{o.reason, o.decision, o.ref, o.issue, o.pr, o.task, o.session});
    };
    auto& f = c->LocalFlagsOwn();
    FeedbackOptions& o = FeedbackCmdOptions();
    f.String(&o.reason, "reason", "", "", "Why: " + feedbackReasonList());
    f.String(&o.decision, "decision", "", "", "The Velmora decision_id the edit followed");
    f.String(&o.ref, "ref", "", "", "The edit, as a commit or tool-use id (default: this repository's HEAD)");
    // Zero stands for not given, here and for --pr.
    f.Int64(&o.issue, "issue", "", 0, "Issue number the task is for");
    f.Int64(&o.pr, "pr", "", 0, "Pull request number the task is for");
    f.String(&o.task, "task", "", "", "A task_id Velmora returned earlier");
    f.String(&o.session, "session", "", "", "The coding agent's session id, if you know it");
    g->Add(std::move(c));
  }
  return g;
}

}  // namespace platformcmd
