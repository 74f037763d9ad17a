// The secret and personal-data scan on the hook's hot path: one prompt or MCP argument
// of 1 MiB. Agents' traffic is mostly prose, code and JSON with ids, hashes and the odd
// e-mail address; the dense case fills every window with triggers ("token", "://",
// "@", digits) so that each detector's pattern runs over most of the text. The target
// is well under 100 ms per MiB.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "guard/finding.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string Fill(const std::string& unit) {
  std::string s;
  s.reserve(kMiB + unit.size());
  while (s.size() < kMiB) s += unit;
  s.resize(kMiB);
  return s;
}

// Prose, code, a lock-file line, a git id, a uuid and a link: what an agent sends.
const std::string& Typical() {
  static const std::string text = Fill(
      "The parser reads each line, keeps the order of the keys and reports the first error it meets.\n"
      "func (p *Parser) Next() (Token, error) { return p.lex.Scan(p.buf[p.off:]) }\n"
      "  \"integrity\": \"sha512-UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA/TkB/yOaGglfIPk5VlDPk4C47bIkprJIoekk6P0K4==\",\n"
      "commit 6f1d0c3b9a7e4f2d8c5b1a0e9d8c7b6a5f4e3d2c  id 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n"
      "see https://docs.google.com/document/d/1aBcD3fGhIjK1mNoPqRsTuVwXyZ012345/edit\n");
  return text;
}

// Triggers everywhere: keywords, URLs, addresses and numbers next to each other.
const std::string& Dense() {
  static const std::string text = Fill(
      "token=abc123 pass: \"x\" api_key ://host mail a.b@example.com call 415-555-0132 "
      "access secret eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh\n");
  return text;
}

void BM_ScanTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(guard::Scan(Typical()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_ScanTypical)->Unit(benchmark::kMillisecond);

void BM_ScanDense(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(guard::Scan(Dense()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_ScanDense)->Unit(benchmark::kMillisecond);

// A short prompt: the first scan of a process compiles the patterns it needs.
void BM_ScanPrompt(benchmark::State& state) {
  const std::string prompt = "please fix the failing test in src/parser and push to my branch";
  for (auto _ : state) benchmark::DoNotOptimize(guard::Scan(prompt));
}
BENCHMARK(BM_ScanPrompt);

}  // namespace
