/*
 * Builds the ai-link command and runs it: a single link between a tracker issue and a pull request
 * is put together from the flags and posted to Velmora. The builder binds the flags to one shared
 * options object, which the run function reads once parsing is done. The run goes from the
 * cheapest step to the dearest: flag checks, the repository from --repo or the git remote, the
 * stored credential, then a fresh token and the post. The first step that fails ends the command
 * with its error.
 */
#include "commands/velmora/velmora_ailink.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "config/paths.h"
#include "lib/deadline.h"
#include "lib/signals.h"
#include "lib/writer.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoracmd {
using namespace cli;

namespace {

namespace vt = velmoratelemetry;

// The whole command, token step and post included.
constexpr std::chrono::milliseconds kAILinkLimit{75'000};

struct AILinkFlags {
  std::int64_t pr = 0;
  std::string issue, tenant, issue_provider, type, repo;
  bool gitlab = false;
};
// The flag set keeps pointers to these fields, so the object has to outlive newAILinkCmd; it is
// created on first use and never freed.
AILinkFlags& AILinkOpts() {
  static AILinkFlags* f = new AILinkFlags();
  return *f;
}

// Empty when the directory cannot be read or its path does not fit the buffer.
std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

lib::Error RunAILink(lib::cmd::Command& c, const lib::cmd::Args&) {
  const AILinkFlags& f = AILinkOpts();
  // Every check of the flags comes before any file, process or request.
  if (f.pr <= 0 || f.issue.empty() || f.tenant.empty()) return lib::Err("--pr, --issue and --tenant are required");
  // The match is exact, so "Defect" is refused.
  if (f.type != "defect" && f.type != "rework") return lib::Err("--type must be defect or rework");
  if (f.issue_provider != "linear" && f.issue_provider != "jira") {
    return lib::Err("--issue-provider must be linear or jira");
  }
  vt::IssueLink link;
  // --repo is taken as typed and git is not asked. --gitlab is read only in this branch; otherwise
  // the provider comes from the remote's address.
  if (!f.repo.empty()) {
    link.repo = f.repo;
    link.provider = f.gitlab ? "gitlab" : "github";
  } else {
    auto url = vt::GitRunner()(WorkingDir(), {"remote", "get-url", "origin"}, vt::kGitCallLimit);
    // A failed git call is passed on as an empty string, so it ends in the same advice to use
    // --repo as a remote that cannot be parsed.
    auto remote = vt::ParseRemote(url ? *url : std::string());
    if (!remote) return lib::Err("not in a GitHub or GitLab repository; pass --repo owner/name");
    link.repo = remote->repo;
    link.provider = remote->provider;
  }
  auto home = config::homeDir();
  if (!home) return home.error();
  const std::string cred_path = vt::CredentialPath(*home);
  auto cred = vt::LoadCredential(cred_path);
  if (!cred || cred->RefreshToken().empty()) return lib::Err("telemetry is off: run tessarin velmora telemetry on");

  // The deadline takes its stop from this watcher, so an interrupt ends the token step or the post
  // early. The watcher is declared first and therefore outlives the deadline.
  lib::InterruptWatcher interrupt;
  lib::Deadline limit(interrupt.Token(), kAILinkLimit);
  vt::Helper helper;
  helper.cred_path = cred_path;
  helper.arm_file = vt::ArmPath(*home);
  helper.client = vt::NewClient();
  auto token = helper.Run(limit.Token());
  if (!token) return lib::Wrap("cannot get the telemetry credential: " + token.error().Message(), token.error());

  link.pr_number = f.pr;
  link.issue_provider = f.issue_provider;
  link.tenant_id = f.tenant;
  link.issue_id = f.issue;
  link.link_type = f.type;
  link.confidence = 1;
  link.evidence_ref = "cli:ai-link";
  if (lib::Error e = vt::PostIssueLink(limit.Token(), helper.client, cred->APIBase(), *token, link)) {
    // Only these two statuses get an explanation of their own; any other error is returned
    // unchanged.
    switch (vt::HTTPStatusOf(e)) {
      case 403:
        return lib::Err(
            "Velmora has no AI contribution from you for that pull request yet; it is reported when the session opens "
            "the PR with gh pr create");
      case 400:
        return lib::Err("Velmora refused the link as invalid; check the repository, issue key and workspace");
      default:
        return e;
    }
  }
  // Prints, for example, "Recorded defect ENG-123 on owner/name#42." The link is already posted by
  // now, so an error from this write does not mean that it was refused.
  return c.OutOrStdout().Write(
      fmt::format("Recorded {} {} on {}#{}.\n", link.link_type, link.issue_id, link.repo, link.pr_number));
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newAILinkCmd() {
  auto c = std::make_unique<lib::cmd::Command>("ai-link", "Mark an issue as a defect or rework of an AI-built PR");
  c->long_help =
      "Records, for Velmora's AI delivery view, that an issue in your tracker is a defect or a piece of\n"
      "rework of a pull request your coding-agent session contributed to. Velmora takes it only for a pull\n"
      "request for which a contribution was already reported. It sends identifiers only: the repository,\n"
      "the pull request number, the issue key, the tracker workspace and the link type.";
  c->example = "  tessarin velmora ai-link --pr 42 --issue ENG-123 --tenant acme --issue-provider linear --type defect";
  c->args = lib::cmd::NoArgs();
  c->run = RunAILink;
  AILinkFlags& f = AILinkOpts();
  lib::cmd::FlagSet& fs = c->LocalFlagsOwn();
  fs.Int64(&f.pr, "pr", "", 0, "Pull or merge request number");
  fs.String(&f.issue, "issue", "", "", "Issue key, e.g. ENG-123");
  fs.String(&f.tenant, "tenant", "", "", "Tracker workspace (Linear workspace slug or Jira site)");
  fs.String(&f.issue_provider, "issue-provider", "", "", "Tracker: linear or jira");
  fs.String(&f.type, "type", "", "", "defect or rework");
  fs.String(&f.repo, "repo", "", "", "owner/name; default is this directory's origin remote");
  fs.Bool(&f.gitlab, "gitlab", "", false, "With --repo: the repository is on GitLab");
  return c;
}

}  // namespace velmoracmd
