/*
 * Exercises scenario decoding, loading from directories and from embedded files, and the search
 * for the user's scenario directory. The decoding tests work on YAML held in strings. The
 * directory tests run in a temporary directory that becomes the working directory, with the global
 * executable_path replaced, so neither the real working directory nor the real executable decides
 * what is found. The tests of the built-ins load the embedded files both eagerly and deferred and
 * compare the results. Many checks compare whole error messages, so a change of wording shows up
 * here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scenario/describe.h"
#include "scenario/scenario.h"

namespace scenario {
namespace {

namespace fs = std::filesystem;

// Puts known and unknown keys side by side at the top level and inside a signal; the unknown ones
// must neither fail the decode nor disturb their neighbours.
TEST(DecodeScenario, ReadsEveryField) {
  auto s = DecodeScenario(R"(
name: demo
description: "A demo"
duration: 5m
default_rate: "50hz"
unknown_key: [1, 2]
signals:
  ppg.hr_bpm:
    baseline: 72
    noise: 3.5
    rate: "1hz"
    unit: bpm
    add: 5
    multiply: 1.5
    value: steady
    ramp: 30s
    ramp_to_baseline: 1m
    extra: ignored
  accel.xyz_mps2:
    baseline: [1, "x", 3]
  bare:
  empty: {}
phases:
  - name: one
    duration: "1m"
    overrides:
      ppg.hr_bpm:
        add: 35
  - name: two
)");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->name, "demo");
  EXPECT_EQ(s->description, "A demo");
  EXPECT_EQ(s->duration, "5m");
  EXPECT_EQ(s->default_rate, "50hz");
  ASSERT_EQ(s->signals.size(), 4u);
  const SignalConfig& hr = *s->signals.at("ppg.hr_bpm");
  // The kinds are compared along with the numbers: 72 has no point and is an Int, 3.5 is a Double.
  EXPECT_EQ(hr.baseline, Value::Int(72));
  EXPECT_EQ(hr.noise, Value::Double(3.5));
  EXPECT_EQ(hr.rate, "1hz");
  EXPECT_EQ(hr.unit, "bpm");
  EXPECT_EQ(hr.add, 5);
  EXPECT_EQ(hr.multiply, 1.5);
  EXPECT_EQ(hr.value, "steady");
  EXPECT_EQ(hr.ramp, "30s");
  EXPECT_EQ(hr.ramp_to_baseline, "1m");
  // List items are resolved one by one, so numbers and text can stand in the same list.
  EXPECT_EQ(s->signals.at("accel.xyz_mps2")->baseline,
            Value::List({Value::Int(1), Value::String("x"), Value::Int(3)}));
  EXPECT_EQ(s->signals.at("bare"), nullptr);  // listed without settings
  ASSERT_NE(s->signals.at("empty"), nullptr);
  // "{}" gives a config with its defaults, where a missing value gives no config at all.
  EXPECT_EQ(*s->signals.at("empty"), SignalConfig{});
  ASSERT_EQ(s->phases.size(), 2u);
  EXPECT_EQ(s->phases[0].name, "one");
  EXPECT_EQ(s->phases[0].duration, "1m");
  EXPECT_EQ(s->phases[0].overrides.at("ppg.hr_bpm")->add, 35);
  EXPECT_EQ(s->phases[1].name, "two");
  // The second phase has only a name, and its missing overrides leave an empty map.
  EXPECT_TRUE(s->phases[1].overrides.empty());
}

// Baseline is used for this because the decoder stores it without converting it, so the resolved
// kind can be seen directly.
TEST(DecodeScenario, ScalarKinds) {
  struct Case {
    const char* yaml;
    Value want;
  };
  const Case cases[] = {
      {"72", Value::Int(72)},
      {"72.0", Value::Double(72)},
      {"-3", Value::Int(-3)},
      {"1e3", Value::Double(1000)},
      {".5", Value::Double(0.5)},
      {"0x1F", Value::Int(31)},
      {"0o17", Value::Int(15)},
      {"\"90\"", Value::String("90")},
      {"'72'", Value::String("72")},
      {"seventy", Value::String("seventy")},
      {"true", Value::Bool(true)},
      {"~", Value::Null()},
      {"null", Value::Null()},
      {"!!str 72", Value::String("72")},
      {"!!float 72", Value::Double(72)},
      {"[0, 0, 9.81]", Value::List({Value::Int(0), Value::Int(0), Value::Double(9.81)})},
  };
  for (const Case& c : cases) {
    // The case text is pasted in unquoted, so quotes and tags in it reach the YAML parser as
    // written.
    auto s = DecodeScenario(std::string("signals:\n  x:\n    baseline: ") + c.yaml + "\n");
    ASSERT_TRUE(s.has_value()) << c.yaml << ": " << s.error().Message();
    EXPECT_EQ(s->signals.at("x")->baseline, c.want) << c.yaml;
  }
  auto inf = DecodeScenario("signals:\n  x:\n    noise: -.inf\n");
  ASSERT_TRUE(inf.has_value());
  // The sign is taken off before ".inf" is matched, then put back on the infinity.
  EXPECT_EQ(inf->signals.at("x")->noise.d, -std::numeric_limits<double>::infinity());
}

// As numbers these would be 7 and 1.5. The text fields must take the scalar's raw text, or the
// zeros would be lost.
TEST(DecodeScenario, TextFieldKeepsNumberAsWritten) {
  auto s = DecodeScenario("name: 007\nduration: 1.50\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "007");
  EXPECT_EQ(s->duration, "1.50");
}

// Nothing at all, a comment alone, and document markers with nothing between them must succeed,
// with no error about a missing mapping.
TEST(DecodeScenario, EmptyDocumentIsEmptyScenario) {
  for (const char* text : {"", "# nothing here\n", "---\n...\n"}) {
    auto s = DecodeScenario(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(s->name, "");
    EXPECT_TRUE(s->signals.empty());
  }
}

TEST(DecodeScenario, Errors) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"name: x\nsignals: [\n", "line 3, column 1: flow sequence without a closing bracket"},
      {"a: 1\na: 2\n", "line 2, column 1: duplicate key"},
      {"- 1\n- 2\n", "line 1: cannot decode a list into a scenario"},
      {"name: [a]\n", "line 1: cannot decode a list into the text field name"},
      {"signals:\n  hr:\n    add: lots\n", "line 3: cannot decode a text into the number field add"},
      {"signals:\n  hr:\n    add: \"5\"\n", "line 3: cannot decode a text into the number field add"},
      {"signals:\n  hr: 5\n", "line 2: cannot decode a number into the settings of signal hr"},
      {"signals: [a]\n", "line 1: cannot decode a list into signals"},
      {"phases: 3\n", "line 1: cannot decode a number into phases"},
      {"phases:\n  - late\n", "line 2: cannot decode a text into a phase"},
      {"x: *nowhere\n", "line 1, column 5: invalid alias"},
  };
  for (const Case& c : cases) {
    auto s = DecodeScenario(c.yaml);
    ASSERT_FALSE(s.has_value()) << c.yaml;
    EXPECT_EQ(s.error().Message(), c.message) << c.yaml;
  }
}

// The decoder has no handling of aliases; it relies on the parser having replaced *hr with the
// mapping anchored under a.
TEST(DecodeScenario, AliasesResolve) {
  auto s = DecodeScenario("signals:\n  a: &hr\n    baseline: 60\n  b: *hr\n");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->signals.at("b")->baseline, Value::Int(60));
}

// A merge key is looked at when the text has no anchor or alias too: merging an inline
// mapping is refused as it always was, not taken for a field named "<<".
TEST(DecodeScenario, MergeKeyWithoutAnAliasIsChecked) {
  auto s = DecodeScenario("signals:\n  a:\n    <<: {baseline: 60}\n    noise: 2\n");
  ASSERT_FALSE(s.has_value());
  // Column 9 is the opening brace, so the message points at the value and not at the key.
  EXPECT_EQ(s.error().Message(), "line 3, column 9: invalid merge key value");
}

// A fresh temporary directory that is also the working directory while it lives.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scenario_test_XXXXXX";
    // mkdtemp writes the final name into the array it is given, so tmpl must be writable and is
    // read only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Has to be read before the working directory changes, or TearDown would have nowhere to
    // return to.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    old_exe_ = executable_path;
    // No executable is created at this path; GetScenarioDir uses just its parent directory. The
    // lambda holds this, so it must not stay installed after the fixture is gone.
    executable_path = [this]() -> lib::Result<std::string> { return (dir_ / "bin" / "tessarin").string(); };
  }
  void TearDown() override {
    executable_path = old_exe_;
    // The process leaves the directory before it is deleted; later tests would otherwise start in
    // a working directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // The path is relative to the temporary directory, and missing parents are created. The stream
  // is a temporary, so the file is closed and its text written out before the next statement reads
  // it.
  void Write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::function<lib::Result<std::string>()> old_exe_;
};

using LoadFromDirTest = TempDir;

// Two files share the scenario name "same", and the later file wins: b.yml is read after a.yaml,
// so "from b" remains.
TEST_F(LoadFromDirTest, LoadsYamlFilesInNameOrder) {
  Write("s/a.yaml", "name: same\ndescription: from a\n");
  Write("s/b.yml", "name: same\ndescription: from b\n");
  Write("s/c.yaml", "name: other\n");
  // The extension is matched by case, so this file is passed over.
  Write("s/D.YAML", "name: capital\n");
  Write("s/e.yaml.bak", "name: backup\n");
  // Broken YAML on purpose: if the loader opened this file, the load would fail.
  Write("s/notes.txt", "not yaml: [\n");
  Write("s/sub/f.yaml", "name: nested\n");
  Registry r;
  // The second call runs only when the check fails, to get at the message.
  ASSERT_FALSE(r.LoadFromDir("s")) << r.LoadFromDir("s").Message();
  // Neither "nested" nor "backup" is listed: subdirectories are not entered, and .yaml has to be
  // the end of the file name.
  EXPECT_EQ(r.ListWithDescriptions(), (std::map<std::string, std::string>{{"other", ""}, {"same", "from b"}}));
}

// A failed load is not rolled back. Files before the broken one stay registered and those after it
// are not reached, so a caller that goes on after the error holds a partial registry.
TEST_F(LoadFromDirTest, BrokenFileStopsTheWalk) {
  Write("s/a.yaml", "name: first\n");
  Write("s/b.yaml", "name: [broken\n");
  Write("s/c.yaml", "name: never\n");
  Registry r;
  lib::Error err = r.LoadFromDir("s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to load scenario from s/b.yaml: failed to parse scenario YAML: "
            "line 2, column 1: flow sequence without a closing bracket");
  EXPECT_TRUE(r.Get("first").has_value());  // loaded before the failure, kept
  EXPECT_FALSE(r.Get("never").has_value());
}

TEST_F(LoadFromDirTest, UnreadableEntries) {
  Registry r;
  // Paths in these messages appear as they were passed in, relative to the working directory.
  EXPECT_EQ(r.LoadFromDir("missing").Message(),
            "failed to read scenarios directory: open missing: no such file or directory");
  Write("plain", "x");
  EXPECT_EQ(r.LoadFromDir("plain").Message(), "failed to read scenarios directory: open plain: not a directory");
  EXPECT_EQ(r.LoadFromFile("nope.yaml").Message(),
            "failed to read scenario file: open nope.yaml: no such file or directory");
  // A link named like a scenario file that points at a directory is read as a file.
  fs::create_directories(dir_ / "s" / "real");
  fs::create_symlink(dir_ / "s" / "real", dir_ / "s" / "link.yaml");
  // The outer part names the scenario file and the inner part the failed read, so both steps can
  // be seen in the message.
  EXPECT_EQ(r.LoadFromDir("s").Message(),
            "failed to load scenario from s/link.yaml: failed to read scenario file: read s/link.yaml: is a directory");
}

// The embedded files are a flat array whose paths stand for a tree, and loading has to treat those
// paths like directories.
TEST(LoadFromEmbedded, WalksOneDirectoryOfTheTree) {
  const EmbeddedFile files[] = {
      {"b.yaml", "name: b\n"},
      {"a.yml", "name: a\n"},
      {"readme.md", "name: [\n"},
      {"sub/c.yaml", "name: c\n"},
      {"sub/deeper/d.yaml", "name: d\n"},
  };
  Registry root;
  // "." means the top level alone. c and d lie deeper and stay out, and the broken readme.md does
  // no harm because of its extension.
  ASSERT_FALSE(root.LoadFromEmbedded(files, "."));
  auto names = root.List();
  // Sorted first so that the test does not depend on the order in which List returns names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  Registry sub;
  ASSERT_FALSE(sub.LoadFromEmbedded(files, "sub"));
  // Only c is loaded, since sub/deeper is a level further down.
  EXPECT_EQ(sub.List(), std::vector<std::string>{"c"});

  // No path lies under "nowhere", and that is an error, not an empty load.
  EXPECT_EQ(sub.LoadFromEmbedded(files, "nowhere").Message(),
            "failed to read embedded scenarios: open nowhere: file does not exist");

  const EmbeddedFile broken[] = {{"x.yaml", "a: 1\na: 2\n"}};
  EXPECT_EQ(root.LoadFromEmbedded(broken, ".").Message(),
            "failed to parse scenario YAML from x.yaml: line 2, column 1: duplicate key");
}

TEST(BuiltinScenarios, AllFourLoadWithTheirShape) {
  Registry r;
  // Loads eagerly, so a built-in that does not decode fails right here.
  ASSERT_FALSE(r.LoadFromEmbedded(BuiltinFiles(), "."));
  EXPECT_EQ(r.ListWithDescriptions(),
            (std::map<std::string, std::string>{
                {"baseline", "Normal day idle with minor variance"},
                {"focus_session", "Reduced motion, stable HR, screen on, deep work patterns"},
                {"stress_spike", "Sudden HR increase, HRV drop, EDA spike then recovery"},
                {"workout", "Cardio workout with warmup, run, cooldown (HR up, HRV down, EDA up)"},
            }));
  for (const std::string& name : r.List()) {
    // Get returns a temporary, so the reference stays valid only because the registry holds on to
    // the scenario.
    const Scenario& s = **r.Get(name);
    EXPECT_EQ(s.default_rate, "50hz") << name;
    EXPECT_EQ(s.signals.size(), 13u) << name;
    EXPECT_EQ(s.signals.count("sleep.stages"), 0u) << name;
    const SignalConfig& eda = *s.signals.at("eda.us");
    // The two signs look alike on screen, so the bytes are spelled out.
    EXPECT_EQ(eda.unit, "\xCE\xBCS") << name;  // Greek small mu, not the micro sign
    EXPECT_EQ(s.signals.at("accel.xyz_mps2")->baseline,
              Value::List({Value::Int(0), Value::Int(0), Value::Double(9.81)}));
    // The literal is split because C is a hex digit: written in one piece, the escape would run on
    // into it.
    EXPECT_EQ(s.signals.at("temp.skin_c")->unit, "\xC2\xB0" "C");
    EXPECT_EQ(s.signals.at("call.received")->rate, "0.003hz");
    // The phases fill the scenario's duration exactly.
    DurationSpec total = ParseDuration(s.duration);
    // An unlimited scenario has no total to add up to, so it must consist of a single phase that
    // is unlimited too.
    if (total.unlimited) {
      ASSERT_EQ(s.phases.size(), 1u);
      EXPECT_TRUE(ParseDuration(s.phases[0].duration).unlimited);
    } else {
      std::chrono::nanoseconds sum(0);
      // The sum is kept in nanoseconds and compared exactly, so a phase that is one second short
      // fails the test.
      for (const Phase& p : s.phases) sum += ParseDuration(p.duration).value;
      EXPECT_EQ(sum, total.value) << name;
    }
  }
  const Scenario& workout = **r.Get("workout");
  EXPECT_EQ(workout.signals.at("touch.tap")->rate, "0.02hz");
  EXPECT_EQ(workout.phases[1].overrides.at("temp.skin_c")->baseline, Value::Double(34.2));
  const Scenario& spike = **r.Get("stress_spike");
  EXPECT_EQ(spike.signals.at("touch.tap")->rate, "0.5hz");
  EXPECT_EQ(spike.GetEffectiveConfig("ppg.hr_bpm", std::chrono::seconds(130))->add, 35);
  EXPECT_EQ(spike.GetEffectiveConfig("ppg.hrv_rmssd_ms", std::chrono::seconds(130))->multiply, 0.6);
  // The same signal has add 35 at 130 seconds and 15 at 150, so the result must follow the time
  // asked for.
  EXPECT_EQ(spike.GetEffectiveConfig("ppg.hr_bpm", std::chrono::seconds(150))->add, 15);
  const Scenario& focus = **r.Get("focus_session");
  EXPECT_EQ(focus.GetEffectiveConfig("screen.state", std::chrono::minutes(10))->value, "on");
  // Screen state is on after 10 minutes and off after 28, a change within the one scenario.
  EXPECT_EQ(focus.GetEffectiveConfig("screen.state", std::chrono::minutes(28))->value, "off");
}

// BuiltinHeader reads name and description without decoding the file. Its rule is to give up when
// in doubt: nullopt costs a full decode, while a wrong guess would list a scenario under a text it
// does not have.
TEST(BuiltinHeader, ReadsOnlyTopLinesThatCannotMeanAnythingElse) {
  using H = std::optional<std::pair<std::string, std::string>>;
  const struct {
    const char* text;
    H want;
  } cases[] = {
      {"# a comment\nname: calm\ndescription: \"A calm day, HR steady\"\nphases:\n  - name: p\n    duration: 1m\n", H{{"calm", "A calm day, HR steady"}}},
      {"description: 'short'\nname: run_2\n", H{{"run_2", "short"}}},
      {"name: x\ndescription: plain words 1.5\n", H{{"x", "plain words 1.5"}}},
      // A plain text that goes on over the next line.
      {"name: x\ndescription: two\n  lines\n", std::nullopt},
      // Escapes, comments, nulls, tags, anchors: the decoder reads another text.
      {"name: x\ndescription: \"tab\\there\"\n", std::nullopt},
      {"name: x\ndescription: it''s\n", std::nullopt},
      {"name: x\ndescription: 'it''s'\n", std::nullopt},
      {"name: x\ndescription: words # note\n", std::nullopt},
      {"name: x\ndescription: \"q\" # note\n", std::nullopt},
      {"name: x\ndescription: ~\n", std::nullopt},
      {"name: !!str x\ndescription: d\n", std::nullopt},
      {"name: &a x\ndescription: d\n", std::nullopt},
      {"name: x\ndescription: >\n  folded\n", std::nullopt},
      // Not one plain mapping: flow, documents, quoted or duplicate keys, windows lines.
      {"{name: x, description: d}\n", std::nullopt},
      {"---\nname: x\ndescription: d\n", std::nullopt},
      {"\"name\": x\ndescription: d\n", std::nullopt},
      {"name: x\nname: y\ndescription: d\n", std::nullopt},
      {"name: x\r\ndescription: d\r\n", std::nullopt},
      // Either key missing or empty.
      {"name: x\n", std::nullopt},
      {"name:\ndescription: d\n", std::nullopt},
  };
  for (const auto& c : cases) {
    H got = BuiltinHeader(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // What it reads is what the decoder reads.
    if (got) {
      // Holds the shortcut to the decoder, so a new accepting case is checked for agreement
      // without further code.
      auto s = DecodeScenario(c.text);
      ASSERT_TRUE(s.has_value()) << c.text;
      EXPECT_EQ(got->first, s->name);
      EXPECT_EQ(got->second, s->description);
    }
  }
}

TEST(BuiltinScenarios, DeferredUntilAskedForAndThenTheSameAsDecoded) {
  Registry eager;
  // The eager registry is the reference that the deferred one has to match.
  ASSERT_FALSE(eager.LoadFromEmbedded(BuiltinFiles(), "."));
  Registry lazy;
  ASSERT_FALSE(lazy.LoadBuiltins(BuiltinFiles()));
  // Listing must give the same names and descriptions without ending the deferral, which the loop
  // below checks before its first Get.
  EXPECT_EQ(lazy.ListWithDescriptions(), eager.ListWithDescriptions());
  ASSERT_EQ(lazy.List().size(), 4u);
  for (const std::string& name : lazy.List()) {
    // Every built-in's header reads simply, or a listing decodes it after all.
    EXPECT_TRUE(lazy.Deferred(name)) << name;
    // The first Get decodes the file, so Deferred turns false after it.
    auto s = lazy.Get(name);
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_FALSE(lazy.Deferred(name));
    // Compared through the JSON view, in which a signal without a config and one with default
    // settings both appear as {}.
    EXPECT_EQ(DescribeJSON(**s), DescribeJSON(**eager.Get(name))) << name;
    // Decoded once: the same scenario every time after.
    EXPECT_EQ(s->get(), lazy.Get(name)->get());
  }
}

TEST(BuiltinScenarios, AFileThatDoesNotDecodeFailsWhereItIsRead) {
  // Its header reads, so the failure waits for the scenario to be asked for.
  const EmbeddedFile late[] = {{"x.yaml", "name: x\ndescription: d\nsignals: {\n"}};
  Registry r;
  ASSERT_FALSE(r.LoadBuiltins(late));
  EXPECT_EQ(r.ListWithDescriptions(), (std::map<std::string, std::string>{{"x", "d"}}));
  auto s = r.Get("x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "failed to parse scenario YAML from x.yaml: line 4, column 1: did not find expected node content");
  // Its header does not: the load fails, as LoadFromEmbedded does.
  const EmbeddedFile now[] = {{"y.yaml", "a: 1\na: 2\n"}};
  EXPECT_EQ(r.LoadBuiltins(now).Message(), "failed to parse scenario YAML from y.yaml: line 2, column 1: duplicate key");
}

using LoadScenariosTest = TempDir;

TEST_F(LoadScenariosTest, BuiltinsAloneWithoutDirectory) {
  // The fresh directory holds neither "scenarios" nor "bin/scenarios", so both places come up
  // empty.
  EXPECT_EQ(GetScenarioDir(), "");
  auto r = LoadScenarios();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->List().size(), 4u);
}

// The check that LoadChecked leaves out for the deferred built-ins, on the same files
// read from a directory.
TEST_F(LoadScenariosTest, TheBuiltinsPassTheDurationCheck) {
  // Written out as user files, the built-ins replace their deferred namesakes, so LoadChecked no
  // longer skips them.
  for (const EmbeddedFile& f : BuiltinFiles()) Write(fs::path("scenarios") / f.path, std::string(f.data));
  auto r = LoadChecked();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Still four, because scenarios are replaced by name and not added a second time.
  ASSERT_EQ((*r)->List().size(), 4u);
  // Shows that the duration check did run on these scenarios, since LoadChecked passes over
  // deferred ones.
  for (const std::string& name : (*r)->List()) EXPECT_FALSE((*r)->Deferred(name)) << name;
}

TEST_F(LoadScenariosTest, ABadDurationInAUserFileStillFailsTheCheckedLoad) {
  // The file decodes without trouble, as a duration is just text to the decoder. It is the check
  // in LoadChecked that refuses it.
  Write("scenarios/slow.yaml", "name: slow\nduration: 5 parsecs\n");
  auto r = LoadChecked();
  ASSERT_FALSE(r.has_value());
  // Looks only for the part that names the scenario, leaving the wording of the duration error
  // free to change.
  EXPECT_NE(r.error().Message().find("scenario \"slow\""), std::string::npos) << r.error().Message();
}

TEST_F(LoadScenariosTest, UserFileReplacesBuiltinByName) {
  // The name inside the YAML decides what is replaced; the file name has no part in it.
  Write("scenarios/zz_mine.yaml", "name: baseline\ndescription: mine\n");
  Write("scenarios/extra.yaml", "name: extra\n");
  EXPECT_EQ(GetScenarioDir(), "scenarios");
  auto r = LoadScenarios();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->ListWithDescriptions().at("baseline"), "mine");
  // Four built-ins, one of them replaced, plus "extra" makes five.
  EXPECT_EQ((*r)->List().size(), 5u);
}

// One broken user file means no registry at all: the load does not fall back to the built-ins
// alone.
TEST_F(LoadScenariosTest, BrokenUserFileFailsTheWholeLoad) {
  Write("scenarios/bad.yaml", "signals: {\n");
  auto r = LoadScenarios();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to load scenario from scenarios/bad.yaml: failed to parse scenario YAML: "
            "line 2, column 1: did not find expected node content");
}

TEST_F(LoadScenariosTest, DirectoryBesideTheExecutable) {
  Write("bin/scenarios/side.yaml", "name: side\n");
  // The path is absolute here because it is built from the executable's path, while a directory
  // found in the working directory comes back as plain "scenarios".
  EXPECT_EQ(GetScenarioDir(), (dir_ / "bin" / "scenarios").string());
  auto r = LoadScenarios();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Get("side").has_value());

  // A "scenarios" entry in the working directory wins, even a plain file.
  Write("scenarios", "just a file");
  // GetScenarioDir checks only that the entry exists. It does not go on to the directory beside
  // the executable, so the load fails on the plain file.
  EXPECT_EQ(GetScenarioDir(), "scenarios");
  auto failed = LoadScenarios();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to read scenarios directory: open scenarios: not a directory");
}

TEST_F(LoadScenariosTest, NoExecutablePath) {
  // An unknown executable path is no error for the search; it ends with no directory. TearDown
  // puts the original function back.
  executable_path = []() -> lib::Result<std::string> { return lib::Fail(lib::Err("unknown")); };
  EXPECT_EQ(GetScenarioDir(), "");
}

}  // namespace
}  // namespace scenario
