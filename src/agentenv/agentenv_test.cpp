/*
 * Runs the truth test, agent detection, the any-set query and the marker table against tables of
 * cases. Each environment is a map that From wraps as a Lookup, so the variables of the shell that
 * runs the tests do not change the results. One test passes no lookup and reaches ProcessLookup()
 * instead, which a ScopedLookup replaces for the length of a block.
 */
#include "agentenv/agentenv.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace agentenv {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda holds its own copy of the map, so the lookup stays valid when it was built from a
// temporary. A missing name gives nullopt, while a name with an empty value gives an empty string.
Lookup From(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Only the ends are trimmed and whole words are compared: " Off " is false, but "o ff" and
// "falsey" are true. Numbers are not parsed, so "00" is true although "0" is false.
TEST(Truthy, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},      {"0", false},     {"false", false}, {"off", false},
      {"no", false},    {" Off ", false}, {"FALSE", false}, {"\tNo\n", false},
      {"   ", false},   {"1", true},      {"yes", true},    {"2", true},
      {"falsey", true}, {"true", true},   {"00", true},     {"o ff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truthy(c.text), c.want) << "text=\"" << c.text << "\"";
  }
}

// A forcing variable that is blank after trimming decides nothing and leaves the choice to the
// markers, while "0" or "Off" ends detection with an empty variable name.
TEST(Detect, Table) {
  struct Case {
    const char* name;
    Env env;
    bool on;
    const char* variable;
  } cases[] = {
      {"nothing set", {}, false, ""},
      {"forced on", {{"TESSARIN_AGENT", "1"}}, true, "TESSARIN_AGENT"},
      {"forced on with spaces", {{"TESSARIN_AGENT", "  yes "}}, true, "TESSARIN_AGENT"},
      {"forced off beats marker", {{"TESSARIN_AGENT", "0"}, {"CLAUDECODE", "1"}}, false, ""},
      {"forced off by word", {{"TESSARIN_AGENT", "Off"}, {"CURSOR_AGENT", "1"}}, false, ""},
      {"blank forcing variable falls through",
       {{"TESSARIN_AGENT", "   "}, {"GEMINI_CLI", "1"}}, true, "GEMINI_CLI"},
      {"false marker skipped",
       {{"TESSARIN_AGENT", ""}, {"CLAUDECODE", "0"}, {"CURSOR_AGENT", "1"}}, true, "CURSOR_AGENT"},
      {"first marker in table order wins",
       {{"COPILOT_AGENT", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}, true, "CLAUDE_CODE_ENTRYPOINT"},
      {"marker with free text", {{"CODEX_SANDBOX", "seatbelt"}}, true, "CODEX_SANDBOX"},
      {"only false markers", {{"CLAUDECODE", "no"}, {"GEMINI_CLI", "false"}}, false, ""},
      {"unrelated variable", {{"AGENT", "1"}}, false, ""},
  };
  for (const auto& c : cases) {
    Detection d = Detect(From(c.env));
    EXPECT_EQ(d.on, c.on) << c.name;
    EXPECT_EQ(d.variable, c.variable) << c.name;
  }
}

TEST(AnySet, Table) {
  struct Case {
    const char* name;
    Env env;
    bool want;
  } cases[] = {
      {"nothing", {}, false},
      {"false value still counts", {{"CLAUDECODE", "0"}}, true},
      {"empty value does not", {{"CLAUDECODE", ""}}, false},
      {"forcing variable is not a marker", {{"TESSARIN_AGENT", "1"}}, false},
      {"last marker", {{"COPILOT_AGENT", "x"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnySet(From(c.env)), c.want) << c.name;
  }
}

// Each block ends its ScopedLookup before the next one starts, so the second environment does not
// see CURSOR_AGENT from the first.
TEST(Detect, NoLookupUsesReplaceableProcessLookup) {
  {
    ScopedLookup scoped(From({{"CURSOR_AGENT", "1"}}));
    Detection d = Detect();
    EXPECT_TRUE(d.on);
    EXPECT_EQ(d.variable, "CURSOR_AGENT");
    EXPECT_TRUE(AnySet());
  }
  {
    ScopedLookup scoped(From({{"TESSARIN_AGENT", "0"}, {"CLAUDECODE", "1"}}));
    EXPECT_FALSE(Detect().on);
  }
}

TEST(Markers, TableOrderAndDescriptions) {
  auto m = Markers();
  // Adding or removing a marker means changing this count, and a new first or last entry the names
  // below.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m.front().name, "CLAUDECODE");
  EXPECT_EQ(m.back().name, "COPILOT_AGENT");
  for (const Marker& marker : m) EXPECT_FALSE(marker.description.empty()) << marker.name;
}

}  // namespace
}  // namespace agentenv
