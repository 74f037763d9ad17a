// Where a publish comes from: the CI service's variables first, git where they are
// silent.

#include <filesystem>

#include "lib/json.h"
#include "lib/text.h"
#include "proc/proc.h"
#include "zxm/zxm.h"

namespace zxm {
namespace {

// Both limits apply to a single git run; one call of Source can start three: commit, branch and
// status.
constexpr int kGitTimeoutMs = 5000;
constexpr std::size_t kGitOutputLimit = 64 * 1024;

// A failed run and one that prints nothing both return "", so callers cannot tell them apart.
std::string RunGit(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::RunGit(argv, kGitTimeoutMs, kGitOutputLimit);
  return out ? std::string(lib::TrimSpace(*out)) : std::string();
}

}  // namespace

// One slot for the whole process, set to RunGit on first use. It is returned by reference so that
// it can be replaced, which affects later calls of Source.
GitFunc& Git() {
  static GitFunc f = RunGit;
  return f;
}

// Fills the record field by field and leaves out what stays empty. The status run needs a known
// commit, and any output from it, even for an untracked file, sets dirty; the key is otherwise
// absent, not false.
std::string Source(const std::string& schema_path, const std::string& cli_version, const EnvFunc& env) {
  std::filesystem::path p(schema_path);
  std::string dir = p.parent_path().string();
  // A bare file name such as s.yaml has an empty parent path.
  if (dir.empty()) dir = ".";
  std::string file = p.filename().string();
  // The order of the names is their precedence; a variable holding only blanks counts as unset.
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v(lib::TrimSpace(env(n)));
      if (!v.empty()) return v;
    }
    return std::string();
  };
  lib::json::Map rec;
  rec["via"] = "cli";
  if (!cli_version.empty()) rec["cli_version"] = cli_version;
  std::string commit = first({"GITHUB_SHA", "CI_COMMIT_SHA", "BUILDKITE_COMMIT", "CIRCLE_SHA1"});
  if (commit.empty()) commit = Git()(dir, {"rev-parse", "HEAD"});
  if (!commit.empty()) rec["commit"] = commit;
  std::string ref = first({"GITHUB_REF_NAME", "CI_COMMIT_REF_NAME", "BUILDKITE_BRANCH", "CIRCLE_BRANCH"});
  if (ref.empty()) {
    ref = Git()(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (ref == "HEAD") ref.clear();  // a detached checkout names no branch
  }
  if (!ref.empty()) rec["ref"] = ref;
  std::string repo = first({"GITHUB_REPOSITORY", "CI_PROJECT_PATH"});
  if (!repo.empty()) rec["repository"] = repo;
  std::string run;
  std::string server(lib::TrimSpace(env("GITHUB_SERVER_URL")));
  std::string gh_repo(lib::TrimSpace(env("GITHUB_REPOSITORY")));
  std::string run_id(lib::TrimSpace(env("GITHUB_RUN_ID")));
  // The address is put together only when all three parts are present; with one missing, the
  // ready-made addresses of the other services are tried. A final slash on the server is dropped
  // so that the joined address has no double one.
  if (!server.empty() && !gh_repo.empty() && !run_id.empty()) {
    if (server.back() == '/') server.pop_back();
    run = server + "/" + gh_repo + "/actions/runs/" + run_id;
  } else {
    run = first({"CI_PIPELINE_URL", "BUILDKITE_BUILD_URL", "CIRCLE_BUILD_URL"});
  }
  if (!run.empty()) rec["run_url"] = run;
  // The file's name comes after "--", so a name that begins with "-" is never an option.
  if (!commit.empty() && !Git()(dir, {"status", "--porcelain", "--", file}).empty()) rec["dirty"] = true;
  return lib::json::Dump(lib::json::FromMap(std::move(rec)), {.escape_html = false});
}

}  // namespace zxm
