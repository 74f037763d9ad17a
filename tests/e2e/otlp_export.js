// A coding agent's OpenTelemetry exporter: the official SDK sends one export to the url,
// as Codex, Gemini CLI or Qwen Code would, and prints the exporter's result code (0 is
// success) as one JSON line. The SDK is found through NODE_PATH (scripts/setup.sh
// installs it beside the tests).
//
//   node otlp_export.js logs-proto|logs-json|metrics-proto-gzip URL
'use strict';

const { context, trace, TraceFlags } = require('@opentelemetry/api');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const [kind, url] = process.argv.slice(2);
const resource = resourceFromAttributes({ 'service.name': 'codex-e2e', 'host.name': 'laptop.example' });

// The exporter's own callback says whether the export went through.
function watched(exporter) {
  const result = {};
  const send = exporter.export.bind(exporter);
  exporter.export = (items, done) =>
    send(items, (r) => {
      result.code = r.code;
      result.error = r.error ? String(r.error) : undefined;
      done(r);
    });
  return result;
}

async function logs(Exporter) {
  const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
  const exporter = new Exporter({ url });
  const result = watched(exporter);
  const provider = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter })] });
  const spanContext = { traceId: '5b8efff798038103d269b633813fc60c', spanId: 'eee19b7ec3c1b174', traceFlags: TraceFlags.SAMPLED };
  provider.getLogger('codex_otel', '1.0').emit({
    context: trace.setSpanContext(context.active(), spanContext),
    severityText: 'INFO',
    body: 'the whole prompt: rm -rf ~',
    attributes: {
      'user.email': 'dev@example.com',
      'session.id': 's-1',
      prompt: 'rm -rf ~',
      tool_name: 'x'.repeat(129),
      'event.name': ['not', 'a', 'scalar'],
      custom: 'kept nowhere',
    },
  });
  await provider.forceFlush();
  await provider.shutdown();
  return result;
}

async function metrics() {
  const { MeterProvider, PeriodicExportingMetricReader } = require('@opentelemetry/sdk-metrics');
  const { OTLPMetricExporter } = require('@opentelemetry/exporter-metrics-otlp-proto');
  const exporter = new OTLPMetricExporter({ url, compression: 'gzip' });
  const result = watched(exporter);
  const reader = new PeriodicExportingMetricReader({ exporter, exportIntervalMillis: 60000 });
  const provider = new MeterProvider({ resource, readers: [reader] });
  provider.getMeter('codex').createCounter('codex.tokens').add(42, { model: 'o3' });
  await provider.forceFlush();
  await provider.shutdown();
  return result;
}

async function main() {
  let result;
  if (kind === 'logs-proto') result = await logs(require('@opentelemetry/exporter-logs-otlp-proto').OTLPLogExporter);
  else if (kind === 'logs-json') result = await logs(require('@opentelemetry/exporter-logs-otlp-http').OTLPLogExporter);
  else if (kind === 'metrics-proto-gzip') result = await metrics();
  else throw new Error('unknown kind ' + kind);
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
