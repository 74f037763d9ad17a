// The guard's shell analysis on the hook's hot path: parsing alone and parsing with
// the analysis, for a typical agent command line, a 100 KB here-document, thousands
// of statements and deep nesting. The statement series shows whether the cost grows
// linearly with the input.
#include <benchmark/benchmark.h>

#include <string>

#include "guard/guard.h"
#include "lib/shell/shell.h"

namespace {

const std::string kTypical =
    "cd /home/dev/app && git add -A && git commit -m \"fix: handle empty input\" && "
    "git push origin feat/x 2>&1 | tail -5";

// An unquoted delimiter, so the body's expansions are parsed too.
std::string Heredoc(std::size_t bytes) {
  std::string s = "cat <<EOF > notes.txt\n";
  std::string line = "some text with $dollars, ${braces}, $(date) and \"quotes\" in it\n";
  while (s.size() < bytes) s += line;
  return s + "EOF\n";
}

std::string Statements(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "echo \"item " + std::to_string(i) + "\" >> log.txt && rm -rf \"build/" + std::to_string(i) + "\"\n";
  return s;
}

std::string Nested(int depth) {
  std::string s = "echo ";
  for (int i = 0; i < depth; ++i) s += "$(echo ";
  s += "x";
  for (int i = 0; i < depth; ++i) s += ")";
  return s;
}

void BM_ParseTypical(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(shell::Parse(kTypical));
}
BENCHMARK(BM_ParseTypical);

void BM_AnalyseTypical(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(guard::FromShell(kTypical, "/home/dev", nullptr));
}
BENCHMARK(BM_AnalyseTypical);

void BM_AnalyseHeredoc100K(benchmark::State& st) {
  std::string s = Heredoc(100 * 1024);
  for (auto _ : st) benchmark::DoNotOptimize(guard::FromShell(s, "/w", nullptr));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_AnalyseHeredoc100K)->Unit(benchmark::kMillisecond);

void BM_AnalyseStatements(benchmark::State& st) {
  std::string s = Statements(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(guard::FromShell(s, "/w", nullptr));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_AnalyseStatements)->Arg(625)->Arg(1250)->Arg(2500)->Arg(5000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_AnalyseNested(benchmark::State& st) {
  std::string s = Nested(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(guard::FromShell(s, "/w", nullptr));
}
BENCHMARK(BM_AnalyseNested)->Arg(10)->Arg(50);

}  // namespace
