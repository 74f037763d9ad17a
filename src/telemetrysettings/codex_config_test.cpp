/*
 * Checks the TOML reader and the questions asked of its result. Most tests parse short texts in
 * memory and compare the flattened key paths, and the last one reads from a temporary home
 * directory. Broken input matters as much as good input here: the entries before an error must
 * stay, and nothing after it may appear.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/testutil.h"
#include "telemetrysettings/codex_config.h"

namespace telemetrysettings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Key paths written with "/" for the separator, so that tables read as text.
std::string K(std::string path) {
  std::replace(path.begin(), path.end(), '/', kKeySep);
  return path;
}

// The reverse of K(): shows the separator as "/" so that a failed comparison can be read. Test
// keys must therefore not contain a slash themselves.
std::map<std::string, std::string> Values(std::string_view toml) {
  std::map<std::string, std::string> out;
  // The loop keeps the whole temporary config alive, although it names only one member of it.
  for (auto& [k, v] : parseCodexConfig(toml).values) {
    std::string key = k;
    std::replace(key.begin(), key.end(), kKeySep, '/');
    out[key] = v;
  }
  return out;
}

TEST(CodexConfig, ReadsTheTomlThatCodexFilesUse) {
  struct Case {
    std::string toml;
    std::map<std::string, std::string> values;
  };
  // Each row gives a text and the full set of values expected from it, so an extra key fails as
  // much as a missing one.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n  # another\n", {}},
      {"[a.b]\nc.d = 1\n", {{"a/b/c/d", "1"}}},
      {"[ a . b ]\n x . y = 'v'\n", {{"a/b/x/y", "v"}}},
      {"\"a.b\" = 1\na.b = 2\n", {{"a.b", "1"}, {"a/b", "2"}}},
      {"x = 1 # note\nwhen = 1979-05-27 07:32:00\nf = -3.5e2\n",
       {{"x", "1"}, {"when", "1979-05-27 07:32:00"}, {"f", "-3.5e2"}}},
      {"[[p]]\nx = 1\n[[p]]\nx = 2\n", {{"p/0/x", "1"}, {"p/1/x", "2"}}},
      {"a = [[1, 2], [3]]\n", {{"a/0/0", "1"}, {"a/0/1", "2"}, {"a/1/0", "3"}}},
      {"a = [\n  'x', # first\n  'y',\n]\n", {{"a/0", "x"}, {"a/1", "y"}}},
      {"a = [\"x\" \"y\"]\n", {{"a/0", "x"}, {"a/1", "y"}}},
      {"t = {x = 1, y = \"z\"}\n", {{"t/x", "1"}, {"t/y", "z"}}},
      {"e = \"\\u00E9x\\U0001F600\"\n", {{"e", "\xc3\xa9x\xf0\x9f\x98\x80"}}},
      {"e = \"\\uD800\"\n", {{"e", "\xef\xbf\xbd"}}},
      {"q = \"a\\qb\\\"c\\\\d\\tE\"\n", {{"q", "aqb\"c\\d\tE"}}},
      {"m = \"\"\"\nline1\n\"q\" x\"\"\"\n", {{"m", "line1\n\"q\" x"}}},
      {"m = \"\"\"\r\nx\"\"\"\n", {{"m", "\r\nx"}}},
      {"s = \"a \\\n    b\"\n", {{"s", "a b"}}},
      {"l = 'C:\\path\\n'\nml = '''\nraw\\n'''\n", {{"l", "C:\\path\\n"}, {"ml", "raw\\n"}}},
      {"a = 1\r\n[t]\r\nb = 'x'\r\n", {{"a", "1"}, {"t/b", "x"}}},
      // A broken line keeps what came before it and nothing after.
      {"a = 1\nb = \"open\nc = 3\n", {{"a", "1"}}},
      {"a = 1\nb = ,\nc = 3\n", {{"a", "1"}}},
      {"a = 1\nt = {x = 1,\ny = 2}\nc = 3\n", {{"a", "1"}, {"t/x", "1"}}},
      {"a = 1\n[t\nc = 3\n", {{"a", "1"}}},
      {"a = 1\nb = [1, 2\n", {{"a", "1"}, {"b/0", "1"}, {"b/1", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values(c.toml), c.values) << c.toml;
}

TEST(CodexConfig, RecordsTablesOfEveryKind) {
  codexConfig c = parseCodexConfig("[a]\n[[p]]\n[[p]]\nx = [{y = 1}]\nz = {w = {v = 1}}\n");
  // An array of tables is recorded by its entries (p/0, p/1) and not as p. The plain array x is no
  // table either, but the inline table inside it is.
  EXPECT_EQ(c.tables, (std::set<std::string>{K("a"), K("p/0"), K("p/1"), K("p/1/x/0"), K("p/1/z"), K("p/1/z/w")}));
}

TEST(CodexConfig, StopsAtTheDepthLimitKeepingWhatItRead) {
  // Far more brackets than the limit, so the reader must give up early and not recurse 10000
  // times.
  std::string deep = "a = 1\nb = " + std::string(10000, '[') + "\n";
  codexConfig c = parseCodexConfig(deep);
  EXPECT_EQ(c.values, (std::map<std::string, std::string>{{"a", "1"}}));
  auto nested = [](int n) { return "b = " + std::string(n, '[') + "1" + std::string(n, ']') + "\n"; };
  // 63 brackets put the 1 at depth 63, which is still read. One more puts it at depth 64, where
  // the reader stops before storing anything.
  EXPECT_EQ(parseCodexConfig(nested(kTomlDepthLimit - 1)).values.size(), 1u);
  EXPECT_TRUE(parseCodexConfig(nested(kTomlDepthLimit)).values.empty());
  std::string inline_deep = "a = 1\n";
  for (int i = 0; i < 200; ++i) inline_deep += i == 0 ? "b = {" : "c = {";
  // Inline tables count towards the same limit, and only "a" has a value by then.
  EXPECT_EQ(parseCodexConfig(inline_deep).values.size(), 1u);
}

TEST(CodexConfig, VelmoraPlugin) {
  struct Case {
    std::string toml;
    bool on;
  };
  // The quoted "false" switches the plug-in off like the bare one, because values are kept without
  // their quotes. A longer name that merely starts the same is another plug-in.
  const Case cases[] = {
      {"", false},
      {"[plugins.\"velmora@tessarin\"]\n", true},
      {"[plugins.\"velmora@tessarin\"]\nenabled = false\n", false},
      {"[plugins.\"velmora@tessarin\"]\nenabled = \"false\"\n", false},
      {"[plugins.\"velmora@tessarin\"]\nenabled = true\n", true},
      {"plugins.\"velmora@tessarin\".enabled = true\n", true},
      {"plugins = {\"velmora@tessarin\" = {enabled = true}}\n", true},
      {"[plugins.\"velmora@tessarin-x\"]\n", false},
      {"[plugins.other]\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCodexConfig(c.toml).velmoraPlugin(), c.on) << c.toml;
}

TEST(CodexConfig, ServersAt) {
  const std::string url = "https://api.tessarin.dev/velmora/v1/mcp";
  // Three servers match: "velmora" despite its final slash, "bridge" through an argument, and
  // "both", listed once. "off" is disabled, "case" differs in letter case, and the address under
  // "deep" lies one table too far down.
  codexConfig c = parseCodexConfig(
      "[mcp_servers.velmora]\nurl = \"" + url + "/\"\n"
      "[mcp_servers.bridge]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"" + url + "\"]\n"
      "[mcp_servers.both]\nurl = \"" + url + "\"\nargs = [\"" + url + "\"]\n"
      "[mcp_servers.off]\nurl = \"" + url + "\"\nenabled = false\n"
      "[mcp_servers.other]\nurl = \"https://elsewhere.example/mcp\"\n"
      "[mcp_servers.case]\nurl = \"HTTPS://api.tessarin.dev/velmora/v1/mcp\"\n"
      "[mcp_servers.deep.env]\nurl = \"" + url + "\"\n");
  EXPECT_THAT(c.serversAt(url), ElementsAre("both", "bridge", "velmora"));
  // Slashes at the end of the address asked for are ignored as well.
  EXPECT_THAT(c.serversAt(url + "//"), ElementsAre("both", "bridge", "velmora"));
  EXPECT_THAT(parseCodexConfig("").serversAt(url), IsEmpty());
}

TEST(CodexConfig, ReadsOnlyARegularFileUnderHome) {
  lib::testing::TempDir home;
  // Nothing exists under the new home yet, and a missing file reads as an empty config.
  EXPECT_TRUE(readCodexConfig(home.str()).values.empty());
  std::filesystem::create_directories(home.path() / ".codex/config.toml");  // a directory in its place
  EXPECT_TRUE(readCodexConfig(home.str()).values.empty());
  std::filesystem::remove(home.path() / ".codex/config.toml");
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(home.path() / ".codex/config.toml") << "[plugins.\"velmora@tessarin\"]\n";
  EXPECT_TRUE(readCodexConfig(home.str()).velmoraPlugin());
}

}  // namespace
}  // namespace telemetrysettings
