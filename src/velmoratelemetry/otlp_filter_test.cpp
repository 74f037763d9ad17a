/*
 * Feeds the log filter exports built by hand, as JSON text or as Protocol Buffers fields, and
 * checks what survives, what is dropped and what makes the whole export fail. The JSON cases
 * compare the complete output text, so the order and spacing of its members count as well. The
 * Protocol Buffers cases take the output apart again, one nested message at a time. The gzip
 * reader and the two allow-lists are also tested directly, which helps to tell a fault in one of
 * them from a fault in the filter.
 */
#include "velmoratelemetry/otlp_filter.h"

#include <gtest/gtest.h>

#include "velmoratelemetry/otlp_testutil.h"

namespace velmoratelemetry {
namespace {

using namespace otlptest;

// These two strings sit on either side of kMaxKeptString: 128 characters are kept, 129 are
// dropped. They are not derived from the constant, so a new limit means new lengths here.
const std::string k128(128, 'x');
const std::string k129(129, 'y');

// EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value. A
// failed filter therefore yields an empty string, which keeps the caller's comparison from reading
// a missing result.
std::string Filtered(std::string_view body, std::string_view type = "application/json", std::string_view enc = "") {
  auto f = FilterLogs(body, type, enc);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
  return f ? f->body : std::string();
}

// Returns the message for the caller to compare. If the filter succeeds unexpectedly, the result
// is an empty string, so error() is not called on a success.
std::string Failure(std::string_view body, std::string_view type, std::string_view enc = "") {
  auto f = FilterLogs(body, type, enc);
  EXPECT_FALSE(f.has_value());
  return f ? std::string() : f.error().Message();
}

TEST(FilterLogsJSON, KeepsOnlyTheListedMembersAndShortScalars) {
  // The last attributes each break one rule about values: "model" holds an array, "decision" an
  // object where a boolean belongs, "slug" two values at once and "status_code" none. Each costs
  // only that attribute, not the record or the export.
  std::string in = R"({"resourceLogs":[{
    "resource":{"attributes":[
      {"key":"service.name","value":{"stringValue":"codex"}},
      {"key":"host.name","value":{"stringValue":"laptop"}}],"droppedAttributesCount":3},
    "schemaUrl":"https://x/1",
    "scopeLogs":[{"scope":{"name":"codex_otel","version":"1.2","attributes":[{"key":"a","value":{"stringValue":"b"}}]},
      "schemaUrl":"https://x/2",
      "logRecords":[{"timeUnixNano":"1700000000000000001","observedTimeUnixNano":1700000000000000002,
        "severityNumber":9,"severityText":"INFO","flags":1,"eventName":")" + std::string(200, 'e') + R"(",
        "body":{"stringValue":"the whole prompt"},"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174",
        "attributes":[
          {"key":"user.email","value":{"stringValue":"a@b.c"}},
          {"key":"prompt","value":{"stringValue":"rm -rf"}},
          {"key":"tool_name","value":{"stringValue":")" + k129 + R"("}},
          {"key":"tool","value":{"stringValue":")" + k128 + R"("}},
          {"key":"model","value":{"arrayValue":{"values":[{"stringValue":"m"}]}}},
          {"key":"duration_ms","value":{"intValue":"42"}},
          {"key":"success","value":{"boolValue":true}},
          {"key":"decision","value":{"boolValue":{"stringValue":"smuggled"}}},
          {"key":"slug","value":{"stringValue":"s","intValue":"1"}},
          {"key":"status_code","value":{}}]},
        {"eventName":null,"severityText":{"stringValue":"smuggled"}}]}]}]})";
  // The 200-character event name vanishes with its member, while a null one comes out as an empty
  // string. The second record had no attributes and still gets an empty list. The bare observed
  // time must keep its last digit: read as a double, 1700000000000000002 would become
  // 1700000000000000000.
  EXPECT_EQ(Filtered(in),
            R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex"}}]},)"
            R"("scopeLogs":[{"scope":{"name":"codex_otel","version":"1.2"},"logRecords":[)"
            R"({"timeUnixNano":"1700000000000000001","observedTimeUnixNano":1700000000000000002,"severityNumber":9,)"
            R"("severityText":"INFO","flags":1,"attributes":[)"
            R"({"key":"user.email","value":{"stringValue":"a@b.c"}},)"
            R"({"key":"tool","value":{"stringValue":")" + k128 + R"("}},)"
            R"({"key":"duration_ms","value":{"intValue":"42"}},)"
            R"({"key":"success","value":{"boolValue":true}}]},)"
            R"({"eventName":"","attributes":[]}]}]}]})");
}

TEST(FilterLogsJSON, ShapesAndKinds) {
  // Missing lists are written as empty ones, and a null list counts as missing. A missing resource
  // stays missing, as the second case shows.
  EXPECT_EQ(Filtered(R"({"other":1})"), R"({"resourceLogs":[]})");
  EXPECT_EQ(Filtered(R"({"resourceLogs":[{}]})"), R"({"resourceLogs":[{"scopeLogs":[]}]})");
  EXPECT_EQ(Filtered(R"({"resourceLogs":[{"scopeLogs":[{"logRecords":null}]}]})", "application/json; charset=utf-8"),
            R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[]}]}]})");
  // The wrong kind where a list or an object belongs fails the whole export.
  for (const char* bad : {R"([])", R"({"resourceLogs":{}})", R"({"resourceLogs":[1]})",
                          R"({"resourceLogs":[{"scopeLogs":"x"}]})", R"({"resourceLogs":[{"resource":[]}]})",
                          R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":1}]}]}]}]})",
                          R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":{}}]}]}]})",
                          R"({"resourceLogs":[)"}) {
    // An attribute whose key is a number fails the export, although a value of the wrong kind only
    // loses its attribute. The last input is JSON cut short. Only the common prefix is compared,
    // so the detail after it may be reworded.
    std::string msg = Failure(bad, "application/json");
    EXPECT_TRUE(msg.starts_with("log export in a format the proxy cannot filter: ")) << bad << " -> " << msg;
  }
}

TEST(FilterLogs, EncodingsAndContentTypes) {
  std::string json = R"({"resourceLogs":[]})";
  // The encoding name is matched without regard to case or surrounding spaces, and the output is
  // plain again.
  EXPECT_EQ(Filtered(Gzip(json), "application/json", " GZIP "), json);
  EXPECT_EQ(Filtered(json, "Application/JSON", "identity"), json);
  EXPECT_EQ(Failure(json, "application/json", "deflate"),
            R"(log export in a format the proxy cannot filter: content encoding "deflate")");
  EXPECT_EQ(Failure(json, "text/plain"), R"(log export in a format the proxy cannot filter: content type "text/plain")");
  EXPECT_EQ(Failure("not gzip at all", "application/json", "gzip"),
            "log export in a format the proxy cannot filter: gzip: invalid header");
  // An empty body is a valid Protocol Buffers message with no fields, so it passes.
  auto proto = FilterLogs("", "application/x-protobuf", "");
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->content_type, "application/x-protobuf");
  EXPECT_EQ(FilterLogs(json, "application/json", "")->content_type, "application/json");
}

TEST(Gunzip, WholeStreamsOnly) {
  // The long member shrinks well when compressed, so the limits below can only be met by counting
  // inflated bytes.
  std::string a(100000, 'a'), b = "tail";
  auto two = Gunzip(Gzip(a) + Gzip(b));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, a + b);
  std::string z = Gzip(a);
  EXPECT_FALSE(Gunzip(z.substr(0, z.size() / 2)).has_value());  // cut short
  EXPECT_FALSE(Gunzip(z + "junk").has_value());                  // bytes after the member
  EXPECT_FALSE(Gunzip("").has_value());
  // Exactly at the limit passes; one byte more is refused, never cut.
  EXPECT_TRUE(Gunzip(z, a.size()).has_value());
  // Here 99,999 bytes are allowed and the stream holds 100,000.
  auto over = Gunzip(z, a.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("more than 32 MiB"), std::string::npos);
}

TEST(Gunzip, StreamLongerThan32MiBIsRefused) {
  // One byte over the default limit, 33,554,433 in all. Zero bytes are no valid message either, so
  // the failure alone would prove little; the check of the message shows that the size was the
  // cause.
  std::string big((32u << 20) + 1, '\0');
  auto r = FilterLogs(Gzip(big), "application/x-protobuf", "gzip");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("more than 32 MiB"), std::string::npos);
}

// A hand-made export with what a sender may add beyond the declared fields.
std::string ProtoExport() {
  // Nested messages carry their length in front, so each is built from the inside out. Fields 2
  // and 3 beside the attributes must not survive.
  std::string resource = LenField(1, StrAttr("service.name", "codex")) + LenField(1, StrAttr("host.name", "laptop")) +
                         VarintField(2, 4) + LenField(3, "entity-ref");
  std::string scope = LenField(1, "codex_otel") + LenField(2, "1.2") + LenField(3, StrAttr("k", "v")) + VarintField(4, 1);
  std::string body = LenField(1, "the whole prompt");
  // "model" holds a string and then an array: a receiver keeps the array.
  std::string model = LenField(1, "model") + LenField(2, LenField(1, "gpt") + LenField(5, LenField(1, LenField(1, "x"))));
  // Field 1 is the time, 2 and 3 the severity, 5 the body, 6 an attribute, 7 the dropped count, 8
  // the flags, 9 and 10 the trace and span ids, 11 the observed time and 12 the event name.
  std::string record = Fixed64Field(1, 1700000000000000001ull) + VarintField(2, 9) + LenField(3, "INFO") +
                       LenField(5, body) + LenField(6, StrAttr("user.email", "a@b.c")) +
                       LenField(6, StrAttr("prompt", "rm -rf")) + LenField(6, StrAttr("tool_name", k129)) +
                       LenField(6, StrAttr("tool", k128)) + LenField(6, ArrayAttr("slug", "s")) + LenField(6, model) +
                       LenField(6, IntAttr("duration_ms", 42)) + VarintField(7, 3) + Fixed32Field(8, 1) +
                       LenField(9, std::string(16, '\1')) + LenField(10, std::string(8, '\2')) +
                       Fixed64Field(11, 1700000000000000002ull) + LenField(12, std::string(200, 'e')) +
                       LenField(99, "newer field");
  std::string record2 = LenField(12, "codex.tool_result");
  std::string scope_logs = LenField(1, scope) + LenField(2, record) + LenField(2, record2) + LenField(3, "https://x/2");
  std::string rl = LenField(1, resource) + LenField(2, scope_logs) + LenField(3, "https://x/1");
  return LenField(1, rl);
}

TEST(FilterLogsProto, StripsRecordsAndDropsWhatItDoesNotList) {
  auto f = FilterLogs(ProtoExport(), "application/x-protobuf", "");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->content_type, "application/x-protobuf");
  // Each level is checked for its size before its first element is opened for the next one.
  auto rls = Numbered(f->body, 1);
  ASSERT_EQ(rls.size(), 1u);
  EXPECT_TRUE(Numbered(rls[0].bytes, 3).empty());  // ResourceLogs schema_url
  auto resource = Numbered(rls[0].bytes, 1);
  ASSERT_EQ(resource.size(), 1u);
  EXPECT_EQ(AttrKeys(resource[0].bytes, 1), std::vector<std::string>{"service.name"});
  EXPECT_TRUE(Numbered(resource[0].bytes, 2).empty());
  EXPECT_TRUE(Numbered(resource[0].bytes, 3).empty());  // a field the filter does not list

  auto sls = Numbered(rls[0].bytes, 2);
  ASSERT_EQ(sls.size(), 1u);
  ASSERT_EQ(Numbered(sls[0].bytes, 3).size(), 1u);
  // The JSON output drops this URL, so the two encodings differ here.
  EXPECT_EQ(Numbered(sls[0].bytes, 3)[0].bytes, "https://x/2");  // ScopeLogs schema_url stays
  auto scope = Numbered(sls[0].bytes, 1);
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(Numbered(scope[0].bytes, 1)[0].bytes, "codex_otel");
  EXPECT_EQ(Numbered(scope[0].bytes, 2)[0].bytes, "1.2");
  EXPECT_TRUE(Numbered(scope[0].bytes, 3).empty());
  EXPECT_TRUE(Numbered(scope[0].bytes, 4).empty());

  auto records = Numbered(sls[0].bytes, 2);
  ASSERT_EQ(records.size(), 2u);
  const std::string& rec = records[0].bytes;
  for (int gone : {5, 7, 9, 10, 12}) EXPECT_TRUE(Numbered(rec, gone).empty()) << "field " << gone;
  // "model" is missing because its last value counts: a filter that stopped at the leading string
  // would let the array through.
  EXPECT_EQ(AttrKeys(rec, 6), (std::vector<std::string>{"user.email", "tool", "duration_ms"}));
  EXPECT_EQ(Numbered(rec, 1)[0].value, 1700000000000000001ull);
  EXPECT_EQ(Numbered(rec, 2)[0].value, 9u);
  EXPECT_EQ(Numbered(rec, 3)[0].bytes, "INFO");
  EXPECT_EQ(Numbered(rec, 8)[0].value, 1u);
  EXPECT_EQ(Numbered(rec, 11)[0].value, 1700000000000000002ull);
  EXPECT_TRUE(Numbered(rec, 99).empty());
  EXPECT_EQ(Numbered(records[1].bytes, 12)[0].bytes, "codex.tool_result");  // a short event name stays
}

TEST(FilterLogsProto, MalformedDataIsRefused) {
  std::string whole = ProtoExport();
  // The last bytes are the resource's schema URL, so the cut leaves the enclosing lengths pointing
  // past the end.
  std::string msg = Failure(whole.substr(0, whole.size() - 5), "application/x-protobuf");
  EXPECT_TRUE(msg.starts_with("log export in a format the proxy cannot filter: ")) << msg;
  // A gzip-compressed export is filtered like a plain one.
  auto g = FilterLogs(Gzip(whole), "application/x-protobuf", "gzip");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->body, FilterLogs(whole, "application/x-protobuf", "")->body);
}

TEST(FilterLogs, AllowLists) {
  EXPECT_TRUE(ResourceAttributeAllowed("telemetry.sdk.version"));
  EXPECT_FALSE(ResourceAttributeAllowed("host.name"));
  // "tool_name" is on the list, so its loss in the tests above is due to its 129 characters alone.
  for (const char* k : {"user.email", "gen_ai.usage.output_tokens", "event.name", "tool_name"}) {
    EXPECT_TRUE(RecordAttributeAllowed(k)) << k;
  }
  // Keys must match exactly: another case or a trailing space is enough to be refused.
  for (const char* k : {"prompt", "command", "User.Email", "tool_name "}) EXPECT_FALSE(RecordAttributeAllowed(k)) << k;
}

}  // namespace
}  // namespace velmoratelemetry
