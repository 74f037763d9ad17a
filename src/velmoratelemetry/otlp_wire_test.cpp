// The wire-level filter against the reference: the export decoded into the generated
// OTLP messages, filtered there and encoded again. Both answers are decoded and encoded
// once more, so that field order (which no receiver sees) drops out of the comparison.
#include <random>

#include <gtest/gtest.h>

#include "otlp/otlp_logs.pb.h"
#include "velmoratelemetry/otlp_filter.h"
#include "velmoratelemetry/otlp_testutil.h"
#include "velmoratelemetry/otlp_wire.h"

namespace velmoratelemetry {
namespace {

using namespace otlptest;
namespace pb = tessarin::otlp;

std::size_t RefLenFieldSize(std::size_t n) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// What a decoder keeps of an attribute: exactly a key and one short scalar.
bool RefKeepValue(const pb::KeyValue& kv) {
  if (!kv.has_value()) return false;
  const pb::AnyValue& v = kv.value();
  std::size_t value_size = 0;
  switch (v.value_case()) {
    case pb::AnyValue::kStringValue:
      if (v.string_value().size() > kMaxKeptString) return false;
      value_size = RefLenFieldSize(v.string_value().size());
      break;
    case pb::AnyValue::kBoolValue:
      value_size = 2;
      break;
    case pb::AnyValue::kIntValue:
      value_size = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<std::uint64_t>(v.int_value()));
      break;
    case pb::AnyValue::kDoubleValue:
      value_size = 9;
      break;
    default:
      return false;
  }
  std::size_t bare = (kv.key().empty() ? 0 : RefLenFieldSize(kv.key().size())) + RefLenFieldSize(value_size);
  return kv.ByteSizeLong() == bare;
}

void RefKeepAttributes(google::protobuf::RepeatedPtrField<pb::KeyValue>* attrs, bool (*allowed)(std::string_view)) {
  int kept = 0;
  for (int i = 0; i < attrs->size(); ++i) {
    const pb::KeyValue& kv = attrs->Get(i);
    if (!allowed(kv.key()) || !RefKeepValue(kv)) continue;
    if (kept != i) attrs->SwapElements(kept, i);
    ++kept;
  }
  while (attrs->size() > kept) attrs->RemoveLast();
}

// A message with only the fields the messages declare (the lite runtime keeps the rest
// as unknown fields, with no way to clear them): each declared field copied over.
pb::AnyValue Known(const pb::AnyValue& v) {
  pb::AnyValue out;
  switch (v.value_case()) {
    case pb::AnyValue::kStringValue: out.set_string_value(v.string_value()); break;
    case pb::AnyValue::kBoolValue: out.set_bool_value(v.bool_value()); break;
    case pb::AnyValue::kIntValue: out.set_int_value(v.int_value()); break;
    case pb::AnyValue::kDoubleValue: out.set_double_value(v.double_value()); break;
    default: break;
  }
  return out;
}

void KnownAttributes(const google::protobuf::RepeatedPtrField<pb::KeyValue>& in,
                     google::protobuf::RepeatedPtrField<pb::KeyValue>* out) {
  for (const pb::KeyValue& kv : in) {
    pb::KeyValue* k = out->Add();
    k->set_key(kv.key());
    if (kv.has_value()) *k->mutable_value() = Known(kv.value());
  }
}

pb::LogsData Known(const pb::LogsData& data) {
  pb::LogsData out;
  for (const pb::ResourceLogs& rl : data.resource_logs()) {
    pb::ResourceLogs* o = out.add_resource_logs();
    if (rl.has_resource()) {
      KnownAttributes(rl.resource().attributes(), o->mutable_resource()->mutable_attributes());
      o->mutable_resource()->set_dropped_attributes_count(rl.resource().dropped_attributes_count());
    }
    o->set_schema_url(rl.schema_url());
    for (const pb::ScopeLogs& sl : rl.scope_logs()) {
      pb::ScopeLogs* os = o->add_scope_logs();
      if (sl.has_scope()) {
        pb::InstrumentationScope* scope = os->mutable_scope();
        scope->set_name(sl.scope().name());
        scope->set_version(sl.scope().version());
        KnownAttributes(sl.scope().attributes(), scope->mutable_attributes());
        scope->set_dropped_attributes_count(sl.scope().dropped_attributes_count());
      }
      os->set_schema_url(sl.schema_url());
      for (const pb::LogRecord& rec : sl.log_records()) {
        pb::LogRecord* r = os->add_log_records();
        r->set_time_unix_nano(rec.time_unix_nano());
        r->set_severity_number(rec.severity_number());
        r->set_severity_text(rec.severity_text());
        if (rec.has_body()) *r->mutable_body() = Known(rec.body());
        KnownAttributes(rec.attributes(), r->mutable_attributes());
        r->set_dropped_attributes_count(rec.dropped_attributes_count());
        r->set_flags(rec.flags());
        r->set_trace_id(rec.trace_id());
        r->set_span_id(rec.span_id());
        r->set_observed_time_unix_nano(rec.observed_time_unix_nano());
        r->set_event_name(rec.event_name());
      }
    }
  }
  return out;
}

// The reference filter: decoded, filtered in the messages, every field the messages do
// not declare dropped, and encoded again.
std::optional<std::string> Reference(std::string_view body) {
  pb::LogsData data;
  if (!data.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  for (pb::ResourceLogs& rl : *data.mutable_resource_logs()) {
    if (rl.has_resource()) {
      RefKeepAttributes(rl.mutable_resource()->mutable_attributes(), ResourceAttributeAllowed);
      rl.mutable_resource()->set_dropped_attributes_count(0);
    }
    rl.clear_schema_url();
    for (pb::ScopeLogs& sl : *rl.mutable_scope_logs()) {
      if (sl.has_scope()) {
        sl.mutable_scope()->clear_attributes();
        sl.mutable_scope()->set_dropped_attributes_count(0);
      }
      for (pb::LogRecord& rec : *sl.mutable_log_records()) {
        rec.clear_body();
        rec.clear_trace_id();
        rec.clear_span_id();
        RefKeepAttributes(rec.mutable_attributes(), RecordAttributeAllowed);
        rec.set_dropped_attributes_count(0);
        if (rec.event_name().size() > kMaxKeptString) rec.clear_event_name();
      }
    }
  }
  return Known(data).SerializeAsString();
}

std::string Canonical(std::string_view bytes) {
  pb::LogsData data;
  EXPECT_TRUE(data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return data.SerializeAsString();
}

// Random exports of the shapes senders write and of what they may add (which goes): fields no
// message declares, a declared number with another wire type, repeated singular fields
// and values (a decoder merges them, the last one-of member winning), long strings,
// groups, listed and unlisted keys.
class Exports {
 public:
  explicit Exports(unsigned seed) : rng_(seed) {}

  std::string LogsData() {
    std::string out;
    for (int i = Pick(3); i >= 0; --i) out += LenField(1, ResourceLogs());
    if (Chance(10)) out += Unknown();
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n + 1)); }
  bool Chance(int percent) { return Pick(99) < percent; }
  std::string Text(std::size_t max) {
    std::size_t n = static_cast<std::size_t>(Pick(static_cast<int>(max)));
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + Pick(25));
    return s;
  }
  std::string Unknown() {
    int number = 13 + Pick(20);
    switch (Pick(4)) {
      case 0: return VarintField(number, rng_());
      case 1: return Fixed64Field(number, rng_());
      case 2: return LenField(number, Text(30));
      case 3:  // a group with a field inside
        return Varint((static_cast<std::uint64_t>(number) << 3) | 3) + VarintField(1, 7) +
               Varint((static_cast<std::uint64_t>(number) << 3) | 4);
      default: {  // fixed32
        std::string f = Varint((static_cast<std::uint64_t>(number) << 3) | 5);
        return f + std::string(4, '\x05');
      }
    }
  }
  std::string Key(bool resource) {
    static const char* const resource_keys[] = {"service.name", "os.type", "host.name", "service.version", ""};
    static const char* const record_keys[] = {"event.name", "model", "prompt", "tool_name", "duration_ms",
                                              "success", "command", "user.email", ""};
    return resource ? resource_keys[Pick(4)] : record_keys[Pick(8)];
  }
  std::string AnyValue() {
    std::string v;
    for (int i = Pick(2); i >= 0; --i) {
      switch (Pick(7)) {
        case 0: v += LenField(1, Text(Chance(20) ? 200 : 20)); break;
        case 1: v += VarintField(2, static_cast<std::uint64_t>(Pick(3))); break;
        case 2: v += VarintField(3, rng_()); break;
        case 3: v += Fixed64Field(4, rng_()); break;
        case 4: v += LenField(5, LenField(1, LenField(1, "x"))); break;  // an array
        case 5: v += VarintField(1, 3); break;                           // a string number as a varint
        case 6: v += LenField(7, "bytes"); break;
        default: break;
      }
    }
    return v;
  }
  std::string Attribute(bool resource) {
    std::string kv;
    for (int i = Chance(10) ? 1 : 0; i >= 0; --i) kv += LenField(1, Key(resource));
    for (int i = Chance(10) ? 1 : 0; i >= 0; --i) {
      if (Chance(95)) kv += LenField(2, AnyValue());
    }
    if (Chance(5)) kv += Unknown();
    return kv;
  }
  std::string Resource() {
    std::string r;
    for (int i = Pick(5); i > 0; --i) r += LenField(1, Attribute(true));
    if (Chance(30)) r += VarintField(2, 3);
    if (Chance(20)) r += Unknown();
    return r;
  }
  std::string Record() {
    std::string r;
    if (Chance(80)) r += Fixed64Field(1, rng_());
    if (Chance(80)) r += VarintField(2, 9);
    if (Chance(50)) r += LenField(3, "INFO");
    if (Chance(70)) r += LenField(5, AnyValue());
    if (Chance(5)) r += VarintField(5, 1);  // the body's number with another wire type
    for (int i = Pick(6); i > 0; --i) r += LenField(6, Attribute(false));
    if (Chance(30)) r += VarintField(7, 2);
    if (Chance(50)) r += LenField(9, std::string(16, '\x11'));
    if (Chance(50)) r += LenField(10, std::string(8, '\x22'));
    if (Chance(30)) r += Fixed32Field(8, 1);
    if (Chance(5)) r += Fixed64Field(8, 1);  // flags with another wire type
    if (Chance(30)) r += Fixed64Field(11, rng_());
    for (int i = Pick(2); i > 0; --i) r += LenField(12, Text(Chance(20) ? 200 : 30));
    if (Chance(20)) r += Unknown();
    return r;
  }
  std::string ScopeLogs() {
    std::string s;
    if (Chance(80)) {
      std::string scope = LenField(1, "codex_otel") + LenField(2, "1.0");
      if (Chance(40)) scope += LenField(3, Attribute(false));
      if (Chance(20)) scope += VarintField(4, 1);
      s += LenField(1, scope);
    }
    for (int i = Pick(4); i > 0; --i) s += LenField(2, Record());
    for (int i = Pick(2); i > 0; --i) s += LenField(3, Text(20));
    if (Chance(10)) s += Unknown();
    return s;
  }
  std::string ResourceLogs() {
    std::string rl;
    for (int i = Chance(10) ? 2 : 1; i > 0; --i) {
      if (Chance(90)) rl += LenField(1, Resource());
    }
    for (int i = Pick(3); i > 0; --i) rl += LenField(2, ScopeLogs());
    if (Chance(30)) rl += LenField(3, "https://schema/1");
    if (Chance(10)) rl += Unknown();
    return rl;
  }

  std::mt19937 rng_;
};

TEST(FilterLogsWire, AgreesWithDecodingFilteringAndEncoding) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    std::string in = Exports(seed).LogsData();
    auto want = Reference(in);
    ASSERT_TRUE(want.has_value()) << "seed " << seed;
    auto got = FilterLogs(in, "application/x-protobuf", "");
    ASSERT_TRUE(got.has_value()) << "seed " << seed << ": " << got.error().Message();
    ASSERT_EQ(Canonical(got->body), Canonical(*want)) << "seed " << seed;
  }
}

TEST(FilterLogsWire, MalformedDataFails) {
  std::string good = Exports(7).LogsData();
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"length past the end", std::string("\x0a\x05\x0a", 3)},
      {"field number zero", VarintField(0, 1)},
      {"wire type 7", Varint((1 << 3) | 7)},
      {"end of group with no start", Varint((5 << 3) | 4)},
      {"group never closed", Varint((20 << 3) | 3) + VarintField(1, 1)},
      {"group closed by another number", Varint((20 << 3) | 3) + Varint((21 << 3) | 4)},
      {"varint of eleven bytes", Varint(1 << 3) + std::string(10, '\xff') + "\x01"},
      {"broken kept attribute", LenField(1, LenField(2, LenField(2, LenField(6, LenField(1, "model") + "\x12\x09"))))},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(otlpwire::FilterLogsWire(c.data, ResourceAttributeAllowed, RecordAttributeAllowed, out)) << c.name;
  }
  // Deep groups are skipped to the depth a decoder accepts (and dropped, as every field
  // the filter does not list), and refused past it.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += Varint((20 << 3) | 3);
      close = Varint((20 << 3) | 4) + close;
    }
    return open + close;
  };
  std::string out;
  EXPECT_TRUE(otlpwire::FilterLogsWire(nested(50), ResourceAttributeAllowed, RecordAttributeAllowed, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(otlpwire::FilterLogsWire(nested(5000), ResourceAttributeAllowed, RecordAttributeAllowed, out));
}

// Text fields that are not UTF-8 go one by one, and fields the filter does not list go
// whatever they hold: what is forwarded is a body a strict decoder reads, and holds
// nothing a newer exporter might have put in a field of its own.
TEST(FilterLogsWire, UnlistedFieldsAndTextThatIsNotUTF8Go) {
  const std::string bad = "o\xc3";  // a lead byte without its continuation
  std::string scope = LenField(1, "codex" + bad) + LenField(2, "1.0") + LenField(7, "scope newer field");
  std::string record = Fixed64Field(1, 5) + VarintField(2, 9) + LenField(3, "INFO" + bad) +
                       LenField(6, StrAttr("model", "gpt" + bad)) + LenField(6, StrAttr("model" + bad, "gpt")) +
                       LenField(6, StrAttr("tool_name", "Bash")) + LenField(12, "ev\xe2\x82") +
                       LenField(13, "the prompt, in a field of its own") + VarintField(14, 1) + Fixed64Field(11, 6);
  std::string resource = LenField(1, StrAttr("service.name", "codex")) + LenField(3, "entity ref");
  std::string sl = LenField(1, scope) + LenField(2, record) + LenField(3, "https://schema" + bad) +
                   LenField(9, "scope logs newer field");
  std::string in = LenField(1, LenField(1, resource) + LenField(2, sl) + LenField(9, "resource logs newer field")) +
                   LenField(2, "logs data newer field");
  // The decoder itself refuses the export as it came.
  pb::LogsData as_sent;
  ASSERT_FALSE(as_sent.ParseFromString(in));

  auto got = FilterLogs(in, "application/x-protobuf", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  pb::LogsData data;
  ASSERT_TRUE(data.ParseFromString(got->body));
  // Nothing the messages do not declare: the export reads the same with every unknown
  // field left out.
  EXPECT_EQ(data.SerializeAsString(), Known(data).SerializeAsString());
  ASSERT_EQ(data.resource_logs_size(), 1);
  const pb::ResourceLogs& rl = data.resource_logs(0);
  ASSERT_EQ(rl.resource().attributes_size(), 1);
  EXPECT_EQ(rl.resource().attributes(0).key(), "service.name");
  ASSERT_EQ(rl.scope_logs_size(), 1);
  const pb::ScopeLogs& got_sl = rl.scope_logs(0);
  EXPECT_EQ(got_sl.schema_url(), "");
  EXPECT_EQ(got_sl.scope().name(), "");
  EXPECT_EQ(got_sl.scope().version(), "1.0");
  ASSERT_EQ(got_sl.log_records_size(), 1);
  const pb::LogRecord& rec = got_sl.log_records(0);
  EXPECT_EQ(rec.time_unix_nano(), 5u);
  EXPECT_EQ(rec.observed_time_unix_nano(), 6u);
  EXPECT_EQ(rec.severity_number(), 9);
  EXPECT_EQ(rec.severity_text(), "");
  EXPECT_EQ(rec.event_name(), "");
  ASSERT_EQ(rec.attributes_size(), 1);
  EXPECT_EQ(rec.attributes(0).key(), "tool_name");
  EXPECT_EQ(rec.attributes(0).value().string_value(), "Bash");
  EXPECT_EQ(got->body.find("prompt"), std::string::npos);
  EXPECT_EQ(got->body.find("newer field"), std::string::npos);
}

}  // namespace
}  // namespace velmoratelemetry
