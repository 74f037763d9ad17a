// The rule engine on the hook's hot path: loading four rules files of 200 rules each,
// evaluating 50 actions against them, both together (what one hook call pays), and the
// protect-hooks test on 4 KiB paths and globs. The target is load plus evaluate under
// 2 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guard/rules.h"
#include "yaml/tree.h"

namespace {

namespace fs = std::filesystem;

// Rules as a team writes them: each names its own branches, paths or repositories, so a
// call's actions go through every rule's conditions and a few of them fire. With
// `overlapping` every push and pull-request rule fires for the fixture's actions (some
// 4000 matches), the worst case of many copies of rules and actions.
std::string RulesFile(const std::string& layer, int n, bool overlapping = false) {
  std::string s = "rules:\n";
  for (int i = 0; i < n; ++i) {
    // The layer prefix keeps ids apart between the four files: org-0, me-0, ex-0 and proj-0.
    std::string id = layer + "-" + std::to_string(i);
    // The four kinds take turns, so 200 rules hold 50 of each.
    switch (i % 4) {
      case 0:
        // Without overlapping, rule me-4 names only release/me-4 and hotfix/me-4, which the
        // fixture's pushes to main do not meet; with it, main is in the list.
        s += "  - id: " + id + "\n    action: git.push|git.merge\n    where: {branch: " +
             (overlapping ? std::string("main|master|release/*") : "release/" + id + "|hotfix/" + id) +
             ", force: true}\n    verdict: deny\n    say: No force-push to " + id + ".\n";
        break;
      case 1:
        // The path pattern needs its quotes: a plain YAML value that starts with * would be read
        // as an alias, and the ! of the removal rule as a tag.
        s += "  - id: " + id + "\n    action: file.write\n    where: {path: '*/secrets/*|*/.env*|*/deploy/" + id +
             "/*'}\n    verdict: ask\n    remember: session\n    say: Writing secrets.\n";
        break;
      case 2:
        s += "  - id: " + id + "\n    action: gh.*\n    where: {repo: '" + (overlapping ? "acme/*" : "acme/" + id) +
             "'}\n    unless: {current_branch: 'scratch/*|tmp/*'}\n    verdict: ask\n    say: GitHub action.\n";
        break;
      default:
        s += "  - id: " + id + "\n    action: shell.rm_recursive\n    where: {path: '!*/build/*|*/dist/*'}\n"
             "    verdict: ask\n    shadow: true\n    say: Removal.\n";
    }
  }
  s += "exceptions:\n";
  // Steps of four (0, 4, up to 36) make each exception name a push rule, so n must be at least 37
  // for all ten names to exist. Their branch, dev, is not the one the fixture pushes to, and they
  // end long after the fixed time the benchmarks pass.
  for (int i = 0; i < 10; ++i) {
    s += "  - {rule: " + layer + "-" + std::to_string(i * 4) + ", until: '2999-01-01T00:00:00Z', where: {branch: "
         "dev}}\n";
  }
  return s;
}

// Owns a temporary home and repository with four rules files of 200 rules, and the 50 actions to
// judge against them. The files must stay on disk while benchmarks run, since the load benchmarks
// read them again on each iteration.
struct Fixture {
  explicit Fixture(bool overlapping) {
    std::string tmpl = (fs::temp_directory_path() / "rules-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer; root
    // then keeps a copy.
    root = mkdtemp(tmpl.data());
    home = root + "/home";
    repo = root + "/repo";
    fs::create_directories(home + "/.tessarin/guard");
    fs::create_directories(repo + "/.tessarin");
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before anything loads it.
    std::ofstream(home + "/.tessarin/guard/org-rules.yaml") << RulesFile("org", 200, overlapping);
    std::ofstream(home + "/.tessarin/guard/rules.yaml") << RulesFile("me", 200, overlapping);
    std::ofstream(home + "/.tessarin/guard/exceptions.yaml") << RulesFile("ex", 200, overlapping);
    std::ofstream(repo + "/.tessarin/guard.yaml") << RulesFile("proj", 200, overlapping);
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      // Ten actions of each of five shapes. The file.write paths under src match none of the
      // generated path patterns.
      switch (i % 5) {
        case 0: actions.push_back({"git.push", {{"branch", "main"}, {"force", "true"}, {"repo", "acme/web"}}}); break;
        case 1: actions.push_back({"file.write", {{"path", "/home/dev/app/src/file" + n + ".cpp"}}}); break;
        // Action 2 names acme/me-2, the repository of rule me-2, and its branch feat/2 is outside
        // that rule's unless list; the other nine name acme/web, which only the overlapping rules
        // cover.
        case 2: actions.push_back({"gh.pr_merge", {{"repo", i == 2 ? "acme/me-2" : "acme/web"}, {"current_branch", "feat/" + n}}}); break;
        case 3: actions.push_back({"shell.rm_recursive", {{"path", "/home/dev/app/build/" + n}}}); break;
        default: actions.push_back({"file.write", {{"path", home + "/.claude/settings.json"}, {"via", "sed -i"}}});
      }
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, home, repo;
  std::vector<guard::Action> actions;
};

// Built on the first call and kept until the process exits, so the benchmarks that use it share
// one set of files and actions.
Fixture& F() {
  static Fixture f(false);
  return f;
}

// A second fixture with its own directory. Its 10 pushes meet 4 x 50 push rules and its 10 merges
// 4 x 50 repository rules: 2,000 + 2,000 = 4,000 matches.
Fixture& Overlapping() {
  static Fixture f(true);
  return f;
}

void BM_Load(benchmark::State& st) {
  for (auto _ : st) {
    auto c = guard::Load(F().home, F().repo);
    // 806 is the 4 x 200 rules of the files and six more that Load returns beyond them. The count
    // has to change with either number.
    if (!c || c->rules.size() != 806) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

// One file's share of the load: reading the YAML into rules, without the file system.
void BM_ParseOneFile(benchmark::State& st) {
  std::string text = RulesFile("me", 200);
  for (auto _ : st) {
    auto c = guard::ParseRules(text);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseOneFile)->Unit(benchmark::kMicrosecond);

// The YAML reading alone, by the quick reader and by libfyaml.
void BM_YamlOneFile(benchmark::State& st) {
  std::string text = RulesFile("me", 200);
  for (auto _ : st) {
    // Argument 1 picks the quick reader, which may decline a text by returning nothing; argument 0
    // picks ParseTree. The second result is wrapped in an optional so that both branches have one
    // type.
    auto t = st.range(0) ? yaml::ParseSimple(text) : std::optional<yaml::Root>(*yaml::ParseTree(text));
    if (!t) st.SkipWithError("the quick reader left the rules file to libfyaml");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_YamlOneFile)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Evaluate(benchmark::State& st) {
  auto c = guard::Load(F().home, F().repo);
  // A fixed time in January 2027 instead of the clock, so the exceptions, which end in 2999, are
  // judged alike on every run.
  lib::Time now = lib::Time::FromUnix(1'800'000'000, 0);
  for (auto _ : st) {
    guard::Decision d = guard::Evaluate(*c, F().actions, now);
    // Shadow matches are counted too, so a change in the rules or actions shows up beside the
    // time.
    st.counters["matches"] = static_cast<double>(d.matches.size() + d.shadow.size());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond);

void BM_LoadAndEvaluate(benchmark::State& st) {
  lib::Time now = lib::Time::FromUnix(1'800'000'000, 0);
  for (auto _ : st) {
    auto c = guard::Load(F().home, F().repo);
    guard::Decision d = guard::Evaluate(*c, F().actions, now);
    // Building the reason text is part of the time here, unlike in BM_Evaluate.
    std::string reason = guard::Reason(d, true);
    benchmark::DoNotOptimize(reason);
  }
}
BENCHMARK(BM_LoadAndEvaluate)->Unit(benchmark::kMicrosecond);

void BM_EvaluateOverlapping(benchmark::State& st) {
  auto c = guard::Load(Overlapping().home, Overlapping().repo);
  lib::Time now = lib::Time::FromUnix(1'800'000'000, 0);
  for (auto _ : st) {
    guard::Decision d = guard::Evaluate(*c, Overlapping().actions, now);
    st.counters["matches"] = static_cast<double>(d.matches.size() + d.shadow.size());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_EvaluateOverlapping)->Unit(benchmark::kMicrosecond);

void BM_ProtectedHitLongPath(benchmark::State& st) {
  // Grows by 8 characters a step from 9, so it stops at 9 + 511 x 8 = 4,097.
  std::string path = "/home/dev";
  while (path.size() < 4096) path += "/segment";
  std::vector<std::string> homes = {"/home/dev"};
  for (auto _ : st) benchmark::DoNotOptimize(guard::ProtectedHit(path, homes));
}
BENCHMARK(BM_ProtectedHitLongPath)->Unit(benchmark::kMicrosecond);

void BM_ProtectedHitLongGlob(benchmark::State& st) {
  // Each 11-character segment holds two stars, a question mark and a class; the glob ends at 9 +
  // 372 x 11 = 4,101 characters.
  std::string glob = "/home/dev";
  while (glob.size() < 4096) glob += "/s*g?[a-z]*";
  std::vector<std::string> homes = {"/home/dev"};
  for (auto _ : st) benchmark::DoNotOptimize(guard::ProtectedHit(glob, homes));
}
BENCHMARK(BM_ProtectedHitLongGlob)->Unit(benchmark::kMicrosecond);

void BM_DeepMatchTwentyStars(benchmark::State& st) {
  // The text has no b, so the pattern cannot match. Its twenty stars can be placed among the a's
  // in a huge number of ways, which a matcher that tries them all would never get through.
  std::string text = "/" + std::string(4095, 'a');
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "*a";
  pattern += "b";
  for (auto _ : st) benchmark::DoNotOptimize(guard::DeepMatch(pattern, text));
}
BENCHMARK(BM_DeepMatchTwentyStars)->Unit(benchmark::kMicrosecond);

}  // namespace
