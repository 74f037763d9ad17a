// The telemetry proxy's log filter alone on the exports of bench/otlp_proxy: protobuf
// logs of about 1 MiB in records shaped like Codex's (a prompt in the body, trace ids,
// unlisted attributes), plain and gzip, and JSON logs. Bytes per second count the
// export as it arrives (before inflating). Target: 100 MB/s or more on the 1 MiB
// protobuf export. Figures are in bench/otlp_proxy/README.md.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "velmoratelemetry/otlp_filter.h"

namespace {

std::string FVarint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
std::string FLen(int field, const std::string& b) {
  return FVarint((static_cast<std::uint64_t>(field) << 3) | 2) + FVarint(b.size()) + b;
}
std::string FVar(int field, std::uint64_t v) { return FVarint(static_cast<std::uint64_t>(field) << 3) + FVarint(v); }
std::string FFixed64(int field, std::uint64_t v) {
  std::string out = FVarint((static_cast<std::uint64_t>(field) << 3) | 1);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string FAttr(const std::string& k, const std::string& v) { return FLen(1, k) + FLen(2, FLen(1, v)); }
std::string FIntAttr(const std::string& k, std::uint64_t v) { return FLen(1, k) + FLen(2, FVar(3, v)); }

// The same records as the proxy benchmark's.
std::string FRecord(int i) {
  return FFixed64(1, 1700000000000000000ull + static_cast<std::uint64_t>(i)) + FVar(2, 9) + FLen(3, "INFO") +
         FLen(5, FLen(1, "user prompt text " + std::to_string(i) + std::string(120, 'p'))) +
         FLen(6, FAttr("event.name", "codex.api_request")) + FLen(6, FAttr("conversation.id", "c-0123456789abcdef")) +
         FLen(6, FAttr("model", "o3")) + FLen(6, FIntAttr("duration_ms", 1234)) +
         FLen(6, FIntAttr("input_tokens", 5678)) + FLen(6, FAttr("prompt", std::string(200, 'q'))) +
         FLen(9, std::string(16, '\x11')) + FLen(10, std::string(8, '\x22')) + FLen(12, "codex.api_request");
}

std::string FProtoLogs(std::size_t at_least) {
  std::string resource = FLen(1, FAttr("service.name", "codex_cli_rs")) + FLen(1, FAttr("host.name", "laptop"));
  std::string records;
  for (int i = 0; records.size() < at_least; ++i) records += FLen(2, FRecord(i));
  std::string scope = FLen(1, FLen(1, "codex_otel") + FLen(2, "0.40.0")) + records;
  return FLen(1, FLen(1, resource) + FLen(2, scope));
}

std::string FGzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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
  static const std::string body = FGzip(FProtoLogs(1u << 20));
  Run(state, body, "application/x-protobuf", "gzip");
}
BENCHMARK(BM_FilterProto1MiBGzip)->Unit(benchmark::kMillisecond);

void BM_FilterJSON1MiB(benchmark::State& state) {
  static const std::string body = FJSONLogs(3500);
  Run(state, body, "application/json", "");
}
BENCHMARK(BM_FilterJSON1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
