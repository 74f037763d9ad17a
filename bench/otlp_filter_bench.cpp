// The telemetry proxy's log filter alone on the exports of bench/otlp_proxy: protobuf
// logs of about 1 MiB in records shaped like Codex's (a prompt in the body, trace ids,
// unlisted attributes), plain and gzip, and JSON logs. Bytes per second count the
// export as it arrives (before inflating). Target: 100 MB/s or more on the 1 MiB
// protobuf export. Figures are in bench/otlp_proxy/README.md.
#include <benchmark/benchmark.h>

#include <string>

#include "velmoratelemetry/otlp_filter.h"
#include "velmoratelemetry/otlp_testutil.h"

namespace {

using namespace otlptest;

// The same records as the proxy benchmark's.
std::string FRecord(int i) {
  return Fixed64Field(1, 1700000000000000000ull + static_cast<std::uint64_t>(i)) + VarintField(2, 9) +
         LenField(3, "INFO") + LenField(5, LenField(1, "user prompt text " + std::to_string(i) + std::string(120, 'p'))) +
         LenField(6, StrAttr("event.name", "codex.api_request")) +
         LenField(6, StrAttr("conversation.id", "c-0123456789abcdef")) + LenField(6, StrAttr("model", "o3")) +
         LenField(6, IntAttr("duration_ms", 1234)) + LenField(6, IntAttr("input_tokens", 5678)) +
         LenField(6, StrAttr("prompt", std::string(200, 'q'))) + LenField(9, std::string(16, '\x11')) +
         LenField(10, std::string(8, '\x22')) + LenField(12, "codex.api_request");
}

std::string FProtoLogs(std::size_t at_least) {
  std::string resource = LenField(1, StrAttr("service.name", "codex_cli_rs")) + LenField(1, StrAttr("host.name", "laptop"));
  std::string records;
  for (int i = 0; records.size() < at_least; ++i) records += LenField(2, FRecord(i));
  std::string scope = LenField(1, LenField(1, "codex_otel") + LenField(2, "0.40.0")) + records;
  return LenField(1, LenField(1, resource) + LenField(2, scope));
}

std::string FJSONLogs(int records) {
  std::string out =
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"gemini-cli"}}]},"scopeLogs":[{"scope":{"name":"gemini-cli"},"logRecords":[)";
  for (int i = 0; i < records; ++i) {
    if (i) out += ',';
    out += R"({"timeUnixNano":"1700000000000000000","severityNumber":9,"eventName":"gemini_cli.api_response","body":{"stringValue":"the prompt and the answer"},)"
           R"("attributes":[{"key":"model","value":{"stringValue":"gemini-2.5-pro"}},)"
           R"({"key":"input_token_count","value":{"intValue":"1234"}},{"key":"prompt","value":{"stringValue":"refactor the parser"}}]})";
  }
  return out + "]}]}]}";
}

void Run(benchmark::State& state, const std::string& body, const char* type, const char* encoding) {
  for (auto _ : state) {
    auto f = velmoratelemetry::FilterLogs(body, type, encoding);
    if (!f) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_FilterProto1MiB(benchmark::State& state) {
  static const std::string body = FProtoLogs(1u << 20);
  Run(state, body, "application/x-protobuf", "");
}
BENCHMARK(BM_FilterProto1MiB)->Unit(benchmark::kMillisecond);

void BM_FilterProto1MiBGzip(benchmark::State& state) {
  static const std::string body = Gzip(FProtoLogs(1u << 20));
  Run(state, body, "application/x-protobuf", "gzip");
}
BENCHMARK(BM_FilterProto1MiBGzip)->Unit(benchmark::kMillisecond);

void BM_FilterJSON1MiB(benchmark::State& state) {
  static const std::string body = FJSONLogs(3500);
  Run(state, body, "application/json", "");
}
BENCHMARK(BM_FilterJSON1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
