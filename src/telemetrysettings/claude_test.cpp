/*
 * Checks the functions that add, remove and detect Velmora telemetry in Claude Code settings. They
 * take the settings as JSON text and return new text with lists of what changed, so the tests run
 * on strings alone. Many tests start from the output of Merged(), alter it through J() and Dump(),
 * and feed it back in to see what is kept, replaced or refused. The link hook tests do the same
 * with one entry under "PostToolUse".
 */
#include <gtest/gtest.h>

#include "telemetrysettings/claude.h"

namespace telemetrysettings {
namespace {

constexpr const char* kBase = "https://v.example/velmora";
// The path in front is arbitrary. The tail " velmora telemetry headers" is what marks the command
// as ours, as the IsOurHelper cases show.
constexpr const char* kHelper = "/opt/t/tessarin velmora telemetry headers";
constexpr const char* kLink = "/opt/t/tessarin velmora telemetry link";

// Numbers keep their source text here, so that a value dumped again after an edit still reads as
// it was written. A parse failure fails the test but returns a default value, so the caller runs
// on and may report follow-up failures.
lib::json::Value J(const std::string& text) {
  auto v = lib::json::Parse(text, {.keep_number_text = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : lib::json::Value();
}

// The merged settings of an empty file, as the tests start from.
std::string Merged() {
  auto m = Merge("", kBase, kHelper);
  EXPECT_TRUE(m);
  return m ? m->text : "";
}

// Three slashes after the base collapse to one: ".../velmora///" gives
// ".../velmora/v1/otlp/v1/logs". The list must come sorted by key, and every content key must be
// present as "0". A missing key would read as "" from the map and fail the comparison.
TEST(TelemetryEnv, GroupsAndEndpoints) {
  auto env = Env("https://v.example/velmora///");
  ASSERT_EQ(env.size(), 14u);
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  std::map<std::string, std::string> m(env.begin(), env.end());
  EXPECT_EQ(m["OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"], "https://v.example/velmora/v1/otlp/v1/logs");
  EXPECT_EQ(m["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"], "https://v.example/velmora/v1/otlp/v1/metrics");
  EXPECT_EQ(LogsEnv(kBase).size(), 8u);
  for (const auto& k : ContentKeys()) EXPECT_EQ(m[k], "0");
}

// A path made of plain characters stays bare, and anything else is put in single quotes, where $,
// backquotes and backslashes mean nothing to the shell. A single quote cannot stand inside such
// quotes, so it closes them, adds \' and opens them again: /opt/it's/t becomes '/opt/it'\''s/t'.
// The empty string becomes '' so that it still counts as one argument.
TEST(TelemetryShellQuote, OnlyPlainPathsGoBare) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/tessarin-1.2+x_y", "/usr/local/bin/tessarin-1.2+x_y"},
      {"/opt/my tools/tessarin", "'/opt/my tools/tessarin'"},
      {"/opt/$HOME/`id`/a\\b", "'/opt/$HOME/`id`/a\\b'"},
      {"/opt/it's/t", "'/opt/it'\\''s/t'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

// The program may be quoted either way and blanks may follow the command. The words alone, with no
// program in front, are not ours. The plug-in's older script is known by its file name, whatever
// the arguments after it.
TEST(TelemetryHelper, OursBySuffixOrLegacyScript) {
  EXPECT_TRUE(IsOurHelper("'/a b/tessarin' velmora telemetry headers  "));
  EXPECT_TRUE(IsOurHelper("\"/a b/tessarin\" velmora telemetry headers"));
  EXPECT_TRUE(IsOurHelper("python3 ~/.claude/plugins/velmora/velmora-otel-headers.py --x"));
  EXPECT_FALSE(IsOurHelper("velmora telemetry headers"));
  EXPECT_FALSE(IsOurHelper("/usr/bin/other-helper"));
}

TEST(TelemetryMerge, EmptyFileGetsEverything) {
  // No text, blank text and an empty object must all give the same result.
  for (const char* in : {"", "  \n", "{}"}) {
    auto m = Merge(in, kBase, kHelper);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->changed);
    // Fourteen environment keys plus the helper make fifteen. Names in the list carry their place
    // in the document, so a key under "env" starts with "env." while the helper stands alone.
    ASSERT_EQ(m->added.size(), 15u);
    EXPECT_EQ(m->added.front(), "env.CLAUDE_CODE_ENABLE_TELEMETRY");
    EXPECT_EQ(m->added.back(), "otelHeadersHelper");
    auto v = J(m->text);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["env"].size(), 14u);
    EXPECT_EQ(v["otelHeadersHelper"], kHelper);
    EXPECT_TRUE(m->text.ends_with("}\n"));
    // Pins the layout: two spaces per level, with the telemetry switch as the first key under
    // "env".
    EXPECT_NE(m->text.find("\n  \"env\": {\n    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\","), std::string::npos);
  }
}

// A second run over our own output must report no change, add nothing and return the same bytes,
// so setup can be repeated freely.
TEST(TelemetryMerge, OwnOutputIsAFixedPoint) {
  std::string once = Merged();
  auto again = Merge(once, kBase, kHelper);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->added.empty());
  EXPECT_EQ(again->text, once);
}

// These existing values give way without an error. The number 1 already means "1", so its key is
// rewritten but not listed as added. The others held a different setting, so they are listed, and
// a later removal may take them.
TEST(TelemetryMerge, ValuesReplacedWithoutConflict) {
  struct Case {
    const char* env;
    bool added;  // the key is in the added list
  } cases[] = {
      {R"({"CLAUDE_CODE_ENABLE_TELEMETRY": 1})", false},
      {R"({"OTEL_LOGS_EXPORTER": "none"})", true},
      {R"({"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE": "delta"})", true},
      {R"({"OTEL_LOG_USER_PROMPTS": "1"})", true},
      {R"({"OTEL_LOG_TOOL_DETAILS": true})", true},
  };
  for (const auto& c : cases) {
    // The helper is already ours, so the single key under "env" is the only existing value that
    // differs.
    std::string settings = std::string(R"({"env": )") + c.env + R"(, "otelHeadersHelper": ")" + kHelper + "\"}";
    auto m = Merge(settings, kBase, kHelper);
    ASSERT_TRUE(m) << c.env << ": " << m.error().Message();
    EXPECT_TRUE(m->changed) << c.env;
    std::string key = J(c.env).begin().key();
    EXPECT_EQ(std::count(m->added.begin(), m->added.end(), "env." + key), c.added ? 1 : 0) << c.env;
    // Whatever stood there before, the key must end up with the value that an empty file would
    // get.
    EXPECT_EQ(J(m->text)["env"][key], J(Merged())["env"][key]) << c.env;
  }
}

// One failed merge reports all four problems together, so the user can fix them in one go. Values
// that are not strings are shown as their JSON text: the array appears as "[\"x\"]" and the number
// as "7".
TEST(TelemetryMerge, EveryConflictIsListedAndNothingReturned) {
  std::string settings = R"({"env": {"OTEL_LOGS_EXPORTER": "console", "OTEL_METRICS_EXPORTER": ["x"],
      "OTEL_EXPORTER_OTLP_ENDPOINT": "https://other/"}, "otelHeadersHelper": 7})";
  auto m = Merge(settings, kBase, kHelper);
  ASSERT_FALSE(m);
  // The error must be of the type that carries the list, since the message alone is not enough for
  // a caller that shows each conflict.
  const ConflictError* c = m.error().As<ConflictError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Conflicts, (std::vector<std::string>{
                              R"(env.OTEL_LOGS_EXPORTER is "console" (Velmora needs "otlp"))",
                              R"(env.OTEL_METRICS_EXPORTER is "[\"x\"]" (Velmora needs "otlp"))",
                              R"(env.OTEL_EXPORTER_OTLP_ENDPOINT is "https://other/" (exports to another collector))",
                              R"(otelHeadersHelper is "7")",
                          }));
  // A result of 0 from rfind with start 0 means that the message begins with this text.
  EXPECT_EQ(m.error().Message().rfind("Claude Code settings already configure telemetry differently: env.", 0), 0u);
}

TEST(TelemetryMerge, MatchingEndpointStaysAndLegacyHelperIsReplaced) {
  std::string settings = std::string(R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": ")") + kBase +
                         R"(/v1/otlp"}, "otelHeadersHelper": "python3 /p/velmora-otel-headers.py"})";
  // Every key counts as added after the plug-in's helper, so off takes them all back.
  auto legacy = J(Merged());
  // Only the helper differs from our own output here. The fourteen values under "env" are already
  // right, yet all fifteen keys must be listed.
  legacy["otelHeadersHelper"] = "python3 /p/velmora-otel-headers.py";
  auto m = Merge(lib::json::Dump(legacy), kBase, kHelper);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->added.size(), 15u);
  EXPECT_TRUE(m->changed);
  auto e = Merge(settings, kBase, kHelper);
  ASSERT_TRUE(e);
  EXPECT_EQ(J(e->text)["env"]["OTEL_EXPORTER_OTLP_ENDPOINT"], std::string(kBase) + "/v1/otlp");
  // A general endpoint that already points at our collector is no conflict. It stays as it was and
  // is not claimed as added, even though the legacy helper beside it is replaced.
  EXPECT_EQ(std::count(e->added.begin(), e->added.end(), "env.OTEL_EXPORTER_OTLP_ENDPOINT"), 0);
  EXPECT_EQ(J(e->text)["otelHeadersHelper"], kHelper);
}

// Numbers must pass through as text: read as doubles, 1.50 would lose its zero and the
// thirty-digit integer its last digits. The characters <, & and > must come out unescaped.
TEST(TelemetryMerge, NumbersKeepTheirText) {
  auto m = Merge(R"({"n": 1.50, "big": 123456789012345678901234567890, "s": "<&>"})", kBase, kHelper);
  ASSERT_TRUE(m);
  EXPECT_NE(m->text.find("\"n\": 1.50"), std::string::npos);
  EXPECT_NE(m->text.find("\"big\": 123456789012345678901234567890"), std::string::npos);
  EXPECT_NE(m->text.find("\"<&>\""), std::string::npos);
}

// Merge and Unmerge refuse these documents with an error. The three query functions have no error
// to give, so they answer "off" or an empty list. An array at the top level is reported like
// broken JSON, while null gets the message about needing an object.
TEST(TelemetrySettings, BadDocumentsAreErrors) {
  struct Case {
    const char* in;
    const char* want;  // the start of the error
  } cases[] = {
      {"[1]", "settings are not valid JSON (fix or move the file first): "},
      {"{", "settings are not valid JSON (fix or move the file first): "},
      {"null", "settings must be a JSON object"},
      {R"({"env": "x"})", "\"env\" in settings is not an object"},
  };
  for (const auto& c : cases) {
    auto m = Merge(c.in, kBase, kHelper);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().Message().rfind(c.want, 0), 0u) << m.error().Message();
    auto u = Unmerge(c.in, kBase, std::nullopt);
    ASSERT_FALSE(u) << c.in;
    EXPECT_FALSE(Configured(c.in, kBase).on);
    EXPECT_FALSE(LogsConfigured(c.in, kBase));
    EXPECT_TRUE(Overrides(c.in).empty());
  }
}

// The third argument is the record of what was added. With nullopt there is no record and every
// matching key goes. With a list only the named keys may go, and an empty list therefore removes
// nothing, which is not the same as nullopt.
TEST(TelemetryUnmerge, RecordedKeysLimitWhatGoes) {
  std::string on = Merged();
  auto all = Unmerge(on, kBase, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->removed.size(), 15u);
  EXPECT_EQ(all->text, "{}\n");  // "env" went with its last key

  auto one = Unmerge(on, kBase, std::vector<std::string>{"env.OTEL_METRICS_EXPORTER"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->removed, std::vector<std::string>{"env.OTEL_METRICS_EXPORTER"});
  EXPECT_FALSE(J(one->text)["env"].contains("OTEL_METRICS_EXPORTER"));
  // Fourteen keys less the one named.
  EXPECT_EQ(J(one->text)["env"].size(), 13u);

  auto none = Unmerge(on, kBase, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->removed.empty());
  EXPECT_EQ(none->text, on);
}

// A key is removed only while it still holds our value. Of our fifteen keys, three were changed
// here (the prompt switch, the logs endpoint and the helper), so twelve go. "env" keeps the first
// two of them plus MINE, which makes three.
TEST(TelemetryUnmerge, ChangedAndForeignValuesStay) {
  auto v = J(Merged());
  v["env"]["OTEL_LOG_USER_PROMPTS"] = "1";
  v["env"]["OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"] = "https://elsewhere/v1/otlp/v1/logs";
  v["env"]["MINE"] = "x";
  v["otelHeadersHelper"] = "/usr/bin/other";
  auto u = Unmerge(lib::json::Dump(v), kBase, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->removed.size(), 12u);
  auto out = J(u->text);
  EXPECT_EQ(out["env"].size(), 3u);
  EXPECT_EQ(out["otelHeadersHelper"], "/usr/bin/other");
  std::string untouched = R"({"a": 1.50})";
  auto same = Unmerge(untouched, kBase, std::nullopt);
  ASSERT_TRUE(same);
  // With nothing to remove, the input comes back byte for byte and is not laid out anew.
  EXPECT_EQ(same->text, untouched);
}

TEST(TelemetryConfigured, MetricsLogsAndHelper) {
  std::string on = Merged();
  auto c = Configured(on, kBase);
  EXPECT_TRUE(c.on);
  EXPECT_EQ(c.helper, kHelper);
  EXPECT_TRUE(LogsConfigured(on, kBase));
  // Settings that export to one base do not count as on for another.
  EXPECT_FALSE(Configured(on, "https://other.example").on);

  auto v = J(on);
  v["env"]["OTEL_LOG_TOOL_CONTENT"] = "1";
  EXPECT_TRUE(Configured(lib::json::Dump(v), kBase).on);
  // Switching on a content key spoils only the logs answer. The general one stays on until the
  // helper is replaced.
  EXPECT_FALSE(LogsConfigured(lib::json::Dump(v), kBase));
  v["otelHeadersHelper"] = "/usr/bin/other";
  auto other = Configured(lib::json::Dump(v), kBase);
  EXPECT_FALSE(other.on);
  // The helper that was found is reported even when telemetry counts as off, so a caller can name
  // it.
  EXPECT_EQ(other.helper, "/usr/bin/other");
}

// The result has a fixed order and not that of the file: the prompt switch comes before the tool
// details, though the input has them the other way round. The number 1 is shown as "1", and a
// switch at "0" or an exporter at "otlp" is no override.
TEST(TelemetryOverrides, ContentSwitchesAndExporter) {
  EXPECT_EQ(Overrides(R"({"env": {"OTEL_LOG_TOOL_DETAILS": 1, "OTEL_LOG_USER_PROMPTS": "1",
      "OTEL_LOG_RAW_API_BODIES": "0", "OTEL_LOGS_EXPORTER": "none"}})"),
            (std::vector<std::string>{R"(OTEL_LOG_USER_PROMPTS is "1")", R"(OTEL_LOG_TOOL_DETAILS is "1")",
                                      R"(OTEL_LOGS_EXPORTER is "none")"}));
  EXPECT_TRUE(Overrides(R"({"env": {"OTEL_LOGS_EXPORTER": "otlp"}})").empty());
  EXPECT_TRUE(Overrides("{}").empty());
}

TEST(LinkHook, AddedFirstAndOnlyOnce) {
  auto m = MergeLinkHook(R"({"hooks": {"PostToolUse": [{"matcher": "Edit", "hooks": []}], "Stop": []}})", kLink);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->changed);
  auto v = J(m->text);
  ASSERT_EQ(v["hooks"]["PostToolUse"].size(), 2u);
  // Sorted keys make the comparison independent of the order in which the members were stored.
  EXPECT_EQ(lib::json::Dump(v["hooks"]["PostToolUse"][0], {.sort_keys = true}),
            R"({"hooks":[{"command":"/opt/t/tessarin velmora telemetry link","timeout":10,"type":"command"}],"matcher":"Bash"})");
  EXPECT_EQ(v["hooks"]["PostToolUse"][1]["matcher"], "Edit");
  EXPECT_TRUE(LinkHookConfigured(m->text));

  // Another path in front of our command still counts as ours.
  std::string other = m->text;
  // 15 is the length of "/opt/t/tessarin", so only the program path changes and the rest of the
  // command stays.
  other.replace(other.find("/opt/t/tessarin"), 15, "/elsewhere/tessarin");
  auto again = MergeLinkHook(other, kLink);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->text, other);
}

// A missing "hooks" object is created, and a "PostToolUse" that is not an array is replaced by one
// holding just our entry. A "hooks" that is not an object is an error when merging, but simply
// means there is nothing of ours when unmerging or asking.
TEST(LinkHook, ShapesOfHooks) {
  auto none = MergeLinkHook("{}", kLink);
  ASSERT_TRUE(none);
  EXPECT_EQ(J(none->text)["hooks"].size(), 1u);
  auto str = MergeLinkHook(R"({"hooks": {"PostToolUse": "x"}})", kLink);
  ASSERT_TRUE(str);
  EXPECT_EQ(J(str->text)["hooks"]["PostToolUse"].size(), 1u);
  auto arr = MergeLinkHook(R"({"hooks": []})", kLink);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().Message(), "\"hooks\" in settings is not an object");
  auto un = UnmergeLinkHook(R"({"hooks": []})");
  ASSERT_TRUE(un);
  EXPECT_FALSE(un->changed);
  EXPECT_FALSE(LinkHookConfigured(R"({"hooks": []})"));
  // Our command under another event is not ours to change.
  std::string elsewhere = std::string(R"({"hooks": {"Stop": [{"hooks": [{"command": ")") + kLink + R"("}]}]}})";
  EXPECT_FALSE(LinkHookConfigured(elsewhere));
  EXPECT_FALSE(UnmergeLinkHook(elsewhere)->changed);
}

// Removal works on single commands. The first entry loses ours and keeps its other two elements,
// even the stray number. The second held nothing else, so the whole entry goes and one is left.
TEST(LinkHook, UnmergeKeepsOtherEntries) {
  std::string settings = std::string(R"({"a": 1, "hooks": {"PostToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": ")") + kLink + R"(  "}, {"command": "mine"}, 3]},
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "'/x y/tessarin' velmora telemetry link"}]}]}})";
  auto u = UnmergeLinkHook(settings);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->changed);
  auto v = J(u->text);
  ASSERT_EQ(v["hooks"]["PostToolUse"].size(), 1u);
  EXPECT_EQ(lib::json::Dump(v["hooks"]["PostToolUse"][0]["hooks"]), R"([{"command":"mine"},3])");

  auto only = UnmergeLinkHook(MergeLinkHook(R"({"a": 1})", kLink)->text);
  ASSERT_TRUE(only);
  // Containers left empty by the removal go too, so a merge followed by an unmerge leaves no trace
  // of "hooks".
  EXPECT_EQ(only->text, "{\n  \"a\": 1\n}\n");
  auto keep = UnmergeLinkHook(MergeLinkHook(R"({"hooks": {"Stop": []}})", kLink)->text);
  // "Stop" still holds an empty array of the user's own, so "hooks" must stay for it.
  EXPECT_EQ(J(keep->text)["hooks"].size(), 1u);
}

}  // namespace
}  // namespace telemetrysettings
