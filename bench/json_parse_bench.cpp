// Reading JSON objects with many keys: a body from outside may hold one object of a few
// hundred thousand members (4 MB of them fit well under the 10 MiB body limit), and the
// servers decode it before they know who sent it. The program's reader must stay
// linear; nlohmann's own ordered object, which finds each key by a walk, is measured
// beside it at sizes where it still finishes, to show the curve it was replaced for.
//
// Recorded on the development machine (-O2, a busy machine, load about 11):
//   BM_ParseObject/200000            73 ms   (49 MB/s; 300,000 keys: 191 ms)
//   BM_ParseObjectWalkedKeys/20000  431 ms   (0.8 MB/s; 5,000 keys: 43 ms)
//   BM_FindInLargeObject            240 ns
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/json.h"

namespace {

std::string ObjectOfKeys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

void BM_ParseObject(benchmark::State& state) {
  const std::string text = ObjectOfKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = lib::json::Parse(text);
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseObject)->Arg(5'000)->Arg(20'000)->Arg(200'000)->Arg(300'000)->Unit(benchmark::kMillisecond);

void BM_ParseObjectWalkedKeys(benchmark::State& state) {
  const std::string text = ObjectOfKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseObjectWalkedKeys)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Lookups in a large object: the handlers read a few known keys from what they parsed.
void BM_FindInLargeObject(benchmark::State& state) {
  auto v = lib::json::Parse(ObjectOfKeys(200'000));
  int i = 0;
  for (auto _ : state) {
    auto it = v->find("key-" + std::to_string(i));
    benchmark::DoNotOptimize(it);
    i = (i + 7919) % 200'000;
  }
}
BENCHMARK(BM_FindInLargeObject);

// The reader of every hook, old and new side by side: Parse (the program's own fast
// reader) and nlohmann's reader alone (what Parse was before it and still reads whatever
// the fast reader leaves).
lib::Result<lib::json::Value> ParseOld(std::string_view text) { return lib::json::detail::ParseWithNlohmann(text); }
lib::Result<lib::json::Value> ParseNew(std::string_view text) { return lib::json::Parse(text); }

// A Factory Droid apply-patch call of 500 small files: one object whose patch string
// (about 45 KB) is full of "\n" escapes.
std::string DroidPatchPayload() {
  std::string patch;
  for (int f = 0; f < 500; ++f) {
    patch += "*** Update File: src/module/file" + std::to_string(f) + ".ts\\n@@ -1,3 +1,3 @@\\n-const a = " +
             std::to_string(f) + ";\\n+const a = \\\"x\\\";\\n";
  }
  return R"({"session_id":"6a1f0c2e-9d4b-4c3a-8f1e-2b7d9c0a4e51","transcript_path":"/home/u/.factory/s.jsonl",)"
         R"("cwd":"/home/u/src/app","permission_mode":"auto","hook_event_name":"PreToolUse","tool_name":"ApplyPatch",)"
         R"("tool_input":{"input":")" + patch + R"("}})";
}

// A common PreToolUse payload: a Bash call.
std::string BashHookPayload() {
  return R"({"session_id":"6a1f0c2e-9d4b-4c3a-8f1e-2b7d9c0a4e51","transcript_path":"/home/u/.claude/projects/app/6a1f.jsonl",)"
         R"("cwd":"/home/u/src/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":"git status && npm test -- --watch=false","description":"Run the tests",)"
         R"("timeout":120000}})";
}

template <lib::Result<lib::json::Value> (*Read)(std::string_view)>
void ParseText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = Read(text);
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseDroidPatchOld(benchmark::State& state) { ParseText<ParseOld>(state, DroidPatchPayload()); }
void BM_ParseDroidPatchNew(benchmark::State& state) { ParseText<ParseNew>(state, DroidPatchPayload()); }
void BM_ParseBashHookOld(benchmark::State& state) { ParseText<ParseOld>(state, BashHookPayload()); }
void BM_ParseBashHookNew(benchmark::State& state) { ParseText<ParseNew>(state, BashHookPayload()); }
void BM_ParseObjectOld(benchmark::State& state) { ParseText<ParseOld>(state, ObjectOfKeys(20'000)); }
void BM_ParseObjectNew(benchmark::State& state) { ParseText<ParseNew>(state, ObjectOfKeys(20'000)); }
BENCHMARK(BM_ParseDroidPatchOld)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseDroidPatchNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBashHookOld);
BENCHMARK(BM_ParseBashHookNew);
BENCHMARK(BM_ParseObjectOld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectNew)->Unit(benchmark::kMillisecond);

}  // namespace
