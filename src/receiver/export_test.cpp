/*
 * Tests reading, validating, encoding and receipts of an export, mostly by comparing texts. Small
 * JSON documents go through ParseExport or DecodeExport, and the result is checked field by field,
 * by its error or by the bytes written back. The faster paths (ParseExportFast,
 * ParseExportCompact, AppendExport) are held against the general parse, decode and write, which
 * serve as the reference. A change to a message, the key order or a number's form therefore shows
 * up as a mismatch. The tests share helpers but no state.
 */
#include "receiver/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace receiver {
namespace {

using lib::json::Value;

// A document that passes every rule; cases change one part of it.
Value ValidDoc() {
  // Both lists are present but empty, so a case that needs items must put them in.
  return Value::parse(R"({
    "schema": "tessarin.zxi.export.v1",
    "export_id": "exp-1",
    "created_at_utc": "2026-03-01T10:00:00Z",
    "range": {"from_utc": "2026-02-28T00:00:00Z", "to_utc": "2026-03-01T00:00:00Z"},
    "device": {"platform": "ios", "app_version": "2.4.0"},
    "summaries": [],
    "insights": []
  })");
}

// Gives one text for three outcomes: "" when the document passes, "field: message" for a broken
// rule, and "decode: ..." when it could not be read. The prefix keeps a type error from being
// taken for a broken rule.
std::string ValidateText(const Value& doc) {
  auto e = DecodeExport(doc);
  if (!e) return "decode: " + e.error().Message();
  lib::Error err = Validate(*e);
  return err ? err.Message() : "";
}

// Validate reports the first broken rule, so the order is part of what callers see. Two cases pin
// it: a v2 document lacking every other field still reports schema, and an empty export_id next to
// a created_at_utc of "x" reports export_id.
TEST(ValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    const char* want;  // empty: passes
  };
  // A missing, null or empty string gives the same message, since decoding leaves the field empty
  // each time. The range ends need only be non-empty: "zzz" to "aaa" passes, though it is reversed
  // and holds no dates.
  const Case cases[] = {
      {"valid", [](Value&) {}, ""},
      {"schema v2 wins over everything missing", [](Value& d) { d = Value{{"schema", "tessarin.zxi.export.v2"}}; },
       "schema: must be 'tessarin.zxi.export.v1'"},
      {"schema missing", [](Value& d) { d.erase("schema"); }, "schema: must be 'tessarin.zxi.export.v1'"},
      {"schema differs in case", [](Value& d) { d["schema"] = "Tessarin.zxi.export.v1"; },
       "schema: must be 'tessarin.zxi.export.v1'"},
      {"export id empty", [](Value& d) { d["export_id"] = ""; }, "export_id: is required"},
      {"export id null", [](Value& d) { d["export_id"] = nullptr; }, "export_id: is required"},
      {"created missing", [](Value& d) { d.erase("created_at_utc"); }, "created_at_utc: is required"},
      {"created date only", [](Value& d) { d["created_at_utc"] = "2026-03-01"; },
       "created_at_utc: must be valid RFC3339 timestamp"},
      {"created without seconds", [](Value& d) { d["created_at_utc"] = "2026-03-01T10:00Z"; },
       "created_at_utc: must be valid RFC3339 timestamp"},
      {"created without zone", [](Value& d) { d["created_at_utc"] = "2026-03-01T10:00:00"; },
       "created_at_utc: must be valid RFC3339 timestamp"},
      {"created with fraction and offset", [](Value& d) { d["created_at_utc"] = "2026-03-01T10:00:00.123+02:00"; },
       ""},
      {"range from empty", [](Value& d) { d["range"]["from_utc"] = ""; }, "range: from_utc and to_utc are required"},
      {"range to missing", [](Value& d) { d["range"].erase("to_utc"); }, "range: from_utc and to_utc are required"},
      {"range absent", [](Value& d) { d.erase("range"); }, "range: from_utc and to_utc are required"},
      {"range reversed and not dates", [](Value& d) { d["range"] = Value{{"from_utc", "zzz"}, {"to_utc", "aaa"}}; },
       ""},
      {"platform empty", [](Value& d) { d["device"]["platform"] = ""; }, "device.platform: is required"},
      {"device null", [](Value& d) { d["device"] = nullptr; }, "device.platform: is required"},
      {"app version empty", [](Value& d) { d["device"]["app_version"] = ""; }, "device.app_version: is required"},
      {"export id checked before created", [](Value& d) { d["export_id"] = ""; d["created_at_utc"] = "x"; },
       "export_id: is required"},
  };
  for (const Case& c : cases) {
    // Each case changes its own new document, so no change carries over to the next case.
    Value d = ValidDoc();
    c.change(d);
    EXPECT_EQ(ValidateText(d), c.want) << c.name;
  }
}

TEST(ValidateTest, ErrorKeepsFieldAndMessage) {
  // A default export has an empty schema, so the first rule already fails.
  ZXIExport e;
  lib::Error err = Validate(e);
  auto* v = err.As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->field(), "schema");
  EXPECT_EQ(v->message(), "must be 'tessarin.zxi.export.v1'");
}

TEST(DecodeExportTest, KeysIgnoreCaseAndUnknownKeys) {
  // Each known key is written in a case other than its own, at every level, and "extra" must be
  // skipped. "insights" is left out to show that an absent list stays an empty optional and does
  // not become an empty vector.
  auto e = ParseExport(R"({"SCHEMA":"tessarin.zxi.export.v1","Export_ID":"a","extra":{"x":1},
    "Range":{"From_UTC":"f","TO_utc":"t"},"DEVICE":{"Platform":"android","App_Version":"1"},
    "Summaries":[{"ID":"s1","Type":"sleep","TimeStamp":"ts","Data":{"b":1}}]})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->schema, "tessarin.zxi.export.v1");
  EXPECT_EQ(e->export_id, "a");
  EXPECT_EQ(e->range.from_utc, "f");
  EXPECT_EQ(e->range.to_utc, "t");
  EXPECT_EQ(e->device.platform, "android");
  EXPECT_EQ(e->device.app_version, "1");
  ASSERT_TRUE(e->summaries);
  ASSERT_EQ(e->summaries->size(), 1u);
  EXPECT_EQ((*e->summaries)[0].id, "s1");
  EXPECT_EQ((*e->summaries)[0].type, "sleep");
  EXPECT_EQ((*e->summaries)[0].timestamp, "ts");
  EXPECT_FALSE(e->insights);
}

TEST(DecodeExportTest, WrongTypesFail) {
  struct Case {
    const char* doc;
    const char* field;
  };
  // The field is the path to the wrong value, with indexes counted from 0: in [{}, 3] the object
  // is accepted and the 3 gives "summaries[1]". A wrong type at the root has no path, hence the
  // empty field in the last two cases.
  const Case cases[] = {
      {R"({"schema": 1})", "schema"},
      {R"({"export_id": true})", "export_id"},
      {R"({"range": "2026"})", "range"},
      {R"({"range": {"from_utc": 5}})", "range.from_utc"},
      {R"({"device": {"app_version": []}})", "device.app_version"},
      {R"({"summaries": "none"})", "summaries"},
      {R"({"insights": {}})", "insights"},
      {R"({"summaries": [{}, 3]})", "summaries[1]"},
      {R"({"insights": [{"data": [1, 2]}]})", "insights[0].data"},
      {R"({"summaries": [{"id": 7}]})", "summaries[0].id"},
      {R"([1, 2])", ""},
      {R"("text")", ""},
  };
  for (const Case& c : cases) {
    auto e = ParseExport(c.doc);
    ASSERT_FALSE(e) << c.doc;
    auto* t = e.error().As<lib::json::TypeError>();
    ASSERT_NE(t, nullptr) << c.doc << ": " << e.error().Message();
    EXPECT_EQ(t->field(), c.field) << c.doc;
    EXPECT_THAT(e.error().Message(), ::testing::StartsWith("json: cannot unmarshal")) << c.doc;
  }
}

TEST(DecodeExportTest, NotJSONIsAParseError) {
  // Empty text is a parse error, unlike the text null, which reads as an empty export.
  for (const char* text : {"", "{", "{\"schema\":}", "nope"}) {
    auto e = ParseExport(text);
    ASSERT_FALSE(e) << text;
    EXPECT_TRUE(e.error().Holds<lib::json::ParseError>()) << text;
  }
}

TEST(DecodeExportTest, NullDocumentAndNullItemsReadAsEmpty) {
  auto e = ParseExport("null");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->schema, "");
  auto items = ParseExport(R"({"summaries": [null, {"id": "x", "data": null}]})");
  ASSERT_TRUE(items);
  // A null item keeps its place as an empty item, so the items after it do not move up.
  ASSERT_EQ(items->summaries->size(), 2u);
  EXPECT_EQ((*items->summaries)[0].id, "");
  EXPECT_TRUE((*items->summaries)[1].data.is_null());
}

// Goes through the general writer, so tests that use it check EncodeExport and not AppendExport.
std::string Compact(const ZXIExport& e) { return lib::json::Dump(EncodeExport(e), lib::json::kCompact); }

TEST(EncodeExportTest, RecordOrderNullListsAndOmittedData) {
  // The keys are shuffled, so the expected order can only come from the encoder. The absent
  // "summaries" becomes null, the absent "type" becomes "", and the empty "data" object is
  // dropped.
  auto e = ParseExport(R"({"insights":[{"data":{},"timestamp":"t","id":"i"}],"device":{"app_version":"1","platform":"p"},
    "export_id":"x","schema":"s","unknown":1,"range":{"to_utc":"b","from_utc":"a"},"created_at_utc":"c"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(Compact(*e),
            R"({"schema":"s","export_id":"x","created_at_utc":"c","range":{"from_utc":"a","to_utc":"b"},)"
            R"("device":{"platform":"p","app_version":"1"},"summaries":null,)"
            R"("insights":[{"id":"i","type":"","timestamp":"t"}]})");
}

TEST(EncodeExportTest, DataKeysSortedAndNumbersAsDoubles) {
  // Each number shows one rewriting: 1.0 becomes 1, 1.50 becomes 1.5, 0.0000001 becomes 1e-7, and
  // 9007199254740993 (2^53 + 1), which no double can hold, becomes 9007199254740992. Keys are
  // sorted at every depth, also in objects inside lists, while the lists keep their order.
  auto e = ParseExport(R"({"summaries":[{"id":"s","data":{"z":1.0,"a":{"y":[1.50,{"k":2,"c":3}],"b":1e21},
    "m":9007199254740993,"tiny":0.0000001,"html":"<a&b>","sep":"x\u2028y"}}]})");
  ASSERT_TRUE(e) << e.error().Message();
  const std::string got = Compact(*e);
  EXPECT_THAT(got, ::testing::HasSubstr(
                       R"("data":{"a":{"b":1e+21,"y":[1.5,{"c":3,"k":2}]},"html":"\u003ca\u0026b\u003e",)"
                       R"("m":9007199254740992,"sep":"x\u2028y","tiny":1e-7,"z":1}})"));
}

TEST(EncodeExportTest, EncodeDecodeRoundTrip) {
  auto first = ParseExport(ValidDoc().dump());
  ASSERT_TRUE(first);
  // Reading the written form again must change nothing, or a stored export would differ after each
  // pass.
  auto second = ParseExport(Compact(*first));
  ASSERT_TRUE(second);
  EXPECT_EQ(Compact(*first), Compact(*second));
  EXPECT_EQ(Validate(*second).Message(), "");
}

// The record written straight into text is byte for byte the record the general writer
// makes of EncodeExport, for every format the writers use and every shape of list.
TEST(EncodeExportTest, DirectTextMatchesTheGeneralWriter) {
  // The first document has text that needs escaping and data that is nested, empty or missing; the
  // other two cover lists that are empty, null and absent.
  const char* docs[] = {
      R"({"schema":"tessarin.zxi.export.v1","export_id":"e<1>&","created_at_utc":"t","range":{"from_utc":"a","to_utc":"b"},
         "device":{"platform":"ios \"x\"","app_version":"1\n2"},
         "summaries":[{"id":"s1","type":"t","timestamp":"x","data":{"z":1,"a":{"n":[1,2.5,{"q":null}],"e":{}},"s":"é\u2028"}},
                      {"id":"s2","type":"t","timestamp":"x"},{"id":"s3","data":{}}],
         "insights":[{"id":"i","type":"k","timestamp":"y","data":{"list":[],"b":true}}]})",
      R"({"schema":"s","export_id":"e","summaries":[],"insights":null})",
      R"({})",
  };
  const lib::json::WriteOptions formats[] = {lib::json::kCompact, {.indent = 2}, lib::json::kIndented,
                                             {.indent = 4, .final_newline = true}};
  for (const char* text : docs) {
    auto e = ParseExport(text);
    ASSERT_TRUE(e.has_value()) << text;
    // Parsing takes the data out of its own document; decoding a document that stays
    // the caller's copies it, to the same result.
    auto doc = lib::json::Parse(text);
    ASSERT_TRUE(doc.has_value());
    auto copied = DecodeExport(*doc);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(lib::json::Dump(EncodeExport(*copied)), lib::json::Dump(EncodeExport(*e))) << text;
    for (const auto& o : formats) {
      auto want = lib::json::Write(EncodeExport(*e), o);
      ASSERT_TRUE(want.has_value());
      // AppendExport adds to its argument, and text already there must survive; starting from an
      // empty string would not show an overwrite.
      std::string got = "prefix";
      ASSERT_FALSE(AppendExport(got, *e, o));
      EXPECT_EQ(got, "prefix" + *want) << text << " indent " << o.indent;
    }
  }
}

// The reader for the usual shape gives what the general reader gives, and leaves every
// other document (odd keys, escapes, faults) to it, so answers and errors stay the same.
TEST(ParseExportTest, ShapeReaderAgreesWithTheGeneralReader) {
  struct Case {
    const char* doc;
    bool fast;  // the shape reader takes it
  };
  // A refusal is not a fault in itself: "Schema", an unknown key or a null list still decodes the
  // general way, while 01, 1. and trailing text fail there too. Accepted documents may leave
  // fields out, order keys freely and have spaces around them.
  const Case cases[] = {
      {R"({"schema":"tessarin.zxi.export.v1","export_id":"e1","created_at_utc":"2026-03-01T10:00:00Z",
          "range":{"to_utc":"b","from_utc":"a"},"device":{"platform":"ios","app_version":"2"},
          "summaries":[{"id":"s","type":"t","timestamp":"x","data":{"z":1,"a":{"y":[1.50,{"k":2,"c":-0}],"b":1e21},
          "m":9007199254740993,"tiny":0.0000001,"neg":-12.5e-3,"t":true,"f":false,"n":null,"e":{},"l":[]}},
          {"data":{}},{}],"insights":[]})",
       true},
      {R"(  {"summaries":[],"insights":[{"id":"i","data":{"deep":[[[[1]]]]}}]}  )", true},
      {R"({})", true},
      {R"({"Schema":"x"})", false},
      {R"({"schema":"x","extra":1})", false},
      {R"({"export_id":"caf\u00e9"})", false},
      {R"({"export_id":"café"})", false},
      {R"({"summaries":null})", false},
      {R"({"summaries":[{"data":{"a":1,"a":2}}]})", false},
      {R"({"summaries":[{"data":{"a":99999999999999999999}}]})", false},
      {R"({"summaries":[{"data":{"a":1e400}}]})", false},
      {R"({"summaries":[{"data":{"a":01}}]})", false},
      {R"({"summaries":[{"data":{"a":1.}}]})", false},
      {R"({"summaries":[{"data":{"a":1}}],})", false},
      {R"({"range":{"from_utc":5}})", false},
      {R"({"schema":"x"} trailing)", false},
      {R"(null)", false},
      {R"({"summaries":[{"data":null}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(ParseExportFast(c.doc).has_value(), c.fast);
    std::string compact;
    auto direct = ParseExportCompact(c.doc, compact);
    EXPECT_EQ(direct.has_value(), c.fast);
    auto got = ParseExport(c.doc);
    auto doc = lib::json::Parse(c.doc);
    // The reference calls the general parser and decoder itself, so ParseExport's fast path has no
    // part in it. A parse error is carried over so that its message can be compared.
    lib::Result<ZXIExport> want = doc ? DecodeExport(*doc) : lib::Fail(doc.error());
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    if (direct) {
      // The text read straight from the document is the stored form of the export.
      std::string stored;
      // The direct export holds no item data, only `compact` does, so the check is on bytes
      // against what AppendExport makes of the reference.
      ASSERT_FALSE(AppendExport(stored, *want, lib::json::kCompact));
      EXPECT_EQ(compact, stored);
      EXPECT_EQ(direct->export_id, want->export_id);
      // 99 marks an absent list. No list here is that long, so absent and empty cannot be mixed
      // up.
      EXPECT_EQ(direct->summaries.has_value() ? direct->summaries->size() : 99u,
                want->summaries.has_value() ? want->summaries->size() : 99u);
    }
    EXPECT_EQ(lib::json::Dump(EncodeExport(*got)), lib::json::Dump(EncodeExport(*want)));
    EXPECT_EQ(got->summaries.has_value(), want->summaries.has_value());
    EXPECT_EQ(got->insights.has_value(), want->insights.has_value());
  }
}

// Numbers the direct text copies as written must be exactly the writer's form of their
// double; every other form is converted. One wrong copy would store a different export
// and fingerprint than the general reader does.
TEST(ParseExportTest, DirectTextWritesNumbersAsTheGeneralWriter) {
  // These forms sit where a plain copy may go wrong: trailing zeros, signed zeros, small
  // fractions, exponents, and 15 digits against 16 or more. 9007199254740993 looks like a plain
  // integer, yet a copy of it would differ from its double, which ends in 992.
  std::vector<std::string> numbers = {
      "0", "-0", "7", "-7", "10", "100", "72.5", "-0.5", "0.5", "1.50", "1.0", "0.0", "-0.0", "0.1", "0.2",
      "0.30000000000000004", "0.00001", "0.000001", "0.0000012", "0.00012", "1e3", "1E-7", "-12.5e-3", "2.5e+2",
      "123456789012345", "1234567890123456", "-123456789012345", "9007199254740993", "999999999999999",
      "99999999999999.9", "9999999999999.99", "12345678901234.5", "1234567890123.456", "0.123456789012345",
      "0.1234567890123456", "1.7976931348623157", "4.9", "123456789012345678",
  };
  // Values drawn and printed with every precision, as senders' libraries might.
  std::uint64_t x = 88172645463325252ull;
  // The seed is fixed, so each run tries the same numbers. It must not be 0, because the xorshift
  // step would then stay at 0.
  for (int i = 0; i < 400; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // x % 30 is 0 to 29, so the powers run from 10^-12 to 10^17. The cast comes before the
    // subtraction because x is unsigned and would wrap below 12.
    const double magnitude = std::pow(10.0, static_cast<int>(x % 30) - 12);
    const double v = static_cast<double>(x % 1000003) / 1000003.0 * magnitude * (i % 3 == 0 ? -1 : 1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(1 + x % 17), v);
    if (std::string(buf).find_first_of("ni") != std::string::npos) continue;
    numbers.push_back(buf);
    // The same value again with 0 to 8 decimals, where %g gave 1 to 17 significant digits and
    // perhaps an exponent. With magnitudes up to 10^17 the text stays under 30 characters, well
    // within buf.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(x % 9), v);
    numbers.push_back(buf);
  }
  for (const std::string& n : numbers) {
    // The number stands once before a comma and once before a closing bracket, so both ways it can
    // end are tried.
    const std::string doc = R"({"summaries":[{"id":"s","data":{"v":)" + n + R"(,"l":[)" + n + "]}}]}";
    std::string compact;
    auto direct = ParseExportCompact(doc, compact);
    auto want = ParseExport(doc);
    ASSERT_TRUE(want.has_value()) << doc;
    std::string stored;
    ASSERT_FALSE(AppendExport(stored, *want, lib::json::kCompact));
    if (!direct) {
      // ParseExport would hide a refusal by reading the general way, so it is failed here by name;
      // the loop then goes on to the other numbers.
      ADD_FAILURE() << "the direct reader refused " << doc;
      continue;
    }
    EXPECT_EQ(compact, stored) << n;
  }
}

TEST(ReceiptTest, FieldsOrderAndDuplicateMark) {
  Value d = ValidDoc();
  // The ends are joined untouched: "yesterday", " to " and " today " give two spaces before
  // "today".
  d["range"] = Value{{"from_utc", "yesterday"}, {"to_utc", " today "}};
  d["summaries"] = Value::parse(R"([{"id":"a"},{"id":"b"}])");
  d["insights"] = Value::parse(R"([{"id":"c"}])");
  auto e = DecodeExport(d);
  ASSERT_TRUE(e);
  // 2026-03-01T10:00:00.75Z: the fraction is dropped.
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772359200750));
  EXPECT_EQ(lib::json::Dump(ReceiptJSON(NewExportReceipt(*e, false, at))),
            R"({"export_id":"exp-1","received_at":"2026-03-01T10:00:00Z","range":"yesterday to  today ",)"
            R"("summary_count":2,"insight_count":1,"platform":"ios"})");
  // The "duplicate" key comes last and is written only when true; the receipt above has no such
  // key.
  EXPECT_EQ(lib::json::Dump(ReceiptJSON(NewExportReceipt(*e, true, at))),
            R"({"export_id":"exp-1","received_at":"2026-03-01T10:00:00Z","range":"yesterday to  today ",)"
            R"("summary_count":2,"insight_count":1,"platform":"ios","duplicate":true})");
}

TEST(ReceiptTest, AbsentAndEmptyListsCountZero) {
  // Both lists are empty optionals here, so the count must not assume a vector. Two empty range
  // ends leave just the separator.
  ZXIExport e;
  ExportReceipt r = NewExportReceipt(e, false);
  EXPECT_EQ(r.summary_count, 0u);
  EXPECT_EQ(r.insight_count, 0u);
  EXPECT_EQ(r.range, " to ");
}

}  // namespace
}  // namespace receiver
