/*
 * Checks the texts and JSON made from a scenario, the unknown-scenario error, and the loading of
 * scenarios from a directory. Most tests turn a short YAML text into a scenario with Decode and
 * compare the complete output; kDemo feeds both the JSON and the document test, so an edit to it
 * changes what both expect. The loading tests write YAML files into a temporary working directory
 * and call LoadChecked there. They change the working directory and the executable hook for the
 * whole process, so they must not overlap with other tests in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/mock/mock.h"
#include "scenario/describe.h"
#include "ui/blocks.h"
#include "ui/doc_testutil.h"

namespace mockcmd {
using namespace cli;
namespace {

using ui::testing::Plain;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses EXPECT because ASSERT needs a function that returns void. A text that does not decode marks
// the test as failed and yields an empty scenario, so the caller still has something to work on.
scenario::Scenario Decode(std::string_view yaml) {
  auto s = scenario::DecodeScenario(yaml);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : scenario::Scenario{};
}

// The unit is recognised in either case and outer blanks are dropped. Blank input becomes a dash,
// a rate in another form such as "10/s" stays as it is, and "hz" without a number keeps the blank
// before the unit.
TEST(HumanRate, Forms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"50hz", "50 Hz"}, {"50Hz", "50 Hz"}, {"  50 HZ  ", "50 Hz"}, {"0.2hz", "0.2 Hz"},
      {"10/s", "10/s"},  {"", "—"},         {"   ", "—"},           {"hz", " Hz"},
  };
  for (const auto& c : cases) EXPECT_EQ(scenario::humanRate(c.in), c.want) << c.in;
}

// Pins both edges of plain notation: 0.0001 and 999999 stay plain, while 0.00001 and 1e6 switch to
// an exponent of at least two digits. The flag adds a plus sign to zero as well, and a negative
// number keeps its own sign.
TEST(FormatShortest, PlainBetweenTenThousandthAndMillion) {
  struct Case {
    double x;
    bool plus;
    std::string want;
  };
  const Case cases[] = {
      {75, false, "75"},          {0.5, false, "0.5"},        {36.6, false, "36.6"},
      {0, false, "0"},            {0.0001, false, "0.0001"},  {0.00001, false, "1e-05"},
      {999999, false, "999999"},  {1e6, false, "1e+06"},      {1234567, false, "1.234567e+06"},
      {5, true, "+5"},            {-2.5, true, "-2.5"},       {0, true, "+0"},
      {2.5, false, "2.5"},        {1e21, false, "1e+21"},     {-0.05, false, "-0.05"},
  };
  for (const auto& c : cases) EXPECT_EQ(scenario::formatShortest(c.x, c.plus), c.want) << c.x;
}

// A double with no fraction prints like an integer, so 33.0 gives "33". Lists are joined with a
// comma and a blank, and strings appear without quotes.
TEST(ValueText, Forms) {
  using scenario::Value;
  EXPECT_EQ(scenario::valueText(Value::Null()), "—");
  EXPECT_EQ(scenario::valueText(Value::Int(70)), "70");
  EXPECT_EQ(scenario::valueText(Value::Double(36.6)), "36.6");
  EXPECT_EQ(scenario::valueText(Value::Double(33.0)), "33");
  EXPECT_EQ(scenario::valueText(Value::List({Value::Int(0), Value::Int(0), Value::Double(9.81)})), "0, 0, 9.81");
  EXPECT_EQ(scenario::valueText(Value::List({Value::Int(1), Value::String("x")})), "1, x");
  EXPECT_EQ(scenario::valueText(Value::String("90")), "90");
  EXPECT_EQ(scenario::valueText(Value::Bool(true)), "true");
}

TEST(OverrideText, PartsInOrder) {
  scenario::SignalConfig add_ramp;
  add_ramp.add = 5;
  add_ramp.ramp = "30s";
  scenario::SignalConfig mul;
  mul.multiply = 1.5;
  scenario::SignalConfig neg;
  neg.add = -2.5;
  // The fields are set in the reverse of the order expected below, which shows that the text's
  // order comes from overrideText and not from the assignments.
  scenario::SignalConfig all;
  all.ramp_to_baseline = "1m";
  all.ramp = "10s";
  all.noise = scenario::Value::Int(2);
  all.baseline = scenario::Value::List({scenario::Value::Int(1), scenario::Value::Int(2), scenario::Value::Int(3)});
  all.value = "on";
  all.multiply = 2;
  all.add = 1;
  all.rate = "5hz";  // not part of the text
  scenario::SignalConfig none;

  // No override and an override with nothing set both give an empty text, so a caller need not
  // tell them apart.
  EXPECT_EQ(scenario::overrideText(nullptr), "");
  EXPECT_EQ(scenario::overrideText(&none), "");
  EXPECT_EQ(scenario::overrideText(&add_ramp), "+5 · ramp 30s");
  EXPECT_EQ(scenario::overrideText(&mul), "×1.5");
  EXPECT_EQ(scenario::overrideText(&neg), "-2.5");
  EXPECT_EQ(scenario::overrideText(&all), "+1 · ×2 · = on · baseline 1, 2, 3 · noise ±2 · ramp 10s · back to baseline over 1m");
}

// The signals are out of name order on purpose, and some values carry outer blanks or capital
// letters, so the tests can tell raw output from tidied output. "bare" has no settings at all, and
// only the second phase has overrides.
constexpr std::string_view kDemo = R"(
name: demo
description: A demo
duration: ""
default_rate: 25HZ
signals:
  zeta.level:
    unit: "  pct "
    rate: 2hz
  ppg.hr_bpm:
    baseline: 72.0
    noise: 3
    rate: 1hz
    unit: bpm
  accel.xyz_mps2:
    baseline: [0, 0, 9.81]
  touch.tap:
    rate: 0.5hz
  bare:
phases:
  - name: calm
    duration: 1m
  - name: rush
    duration: " 30s "
    overrides:
      ppg.hr_bpm:
        add: 5
        ramp: 30s
      touch.tap:
        multiply: 1.5
      bare:
)";

// JSON keeps the scenario's strings untouched: "25HZ", " 30s " and "  pct " come out as written.
// Signals and overrides are in name order, while phases keep the file's order. Unset signal fields
// are left out, but a phase without overrides still has an empty object.
TEST(DescribeJSON, FieldsAndOrder) {
  lib::json::Value v = scenario::DescribeJSON(Decode(kDemo));
  auto text = lib::json::Write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"name":"demo","description":"A demo","duration":"","default_rate":"25HZ","signals":{)"
            R"("accel.xyz_mps2":{"baseline":[0,0,9.81]},"bare":{},)"
            R"("ppg.hr_bpm":{"baseline":72,"noise":3,"rate":"1hz","unit":"bpm"},)"
            R"("touch.tap":{"rate":"0.5hz"},"zeta.level":{"rate":"2hz","unit":"  pct "}},)"
            R"("phases":[{"name":"calm","duration":"1m","overrides":{}},)"
            R"({"name":"rush","duration":" 30s ","overrides":{"bare":{},"ppg.hr_bpm":{"add":5,"ramp":"30s"},)"
            R"("touch.tap":{"multiply":1.5}}}]})");
}

// Keys absent from the YAML still appear, as empty strings or empty containers, so a reader of the
// JSON can rely on all six fields.
TEST(DescribeJSON, EmptyScenarioHasEmptyContainers) {
  auto text = lib::json::Write(scenario::DescribeJSON(Decode("name: x\n")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"x","description":"","duration":"","default_rate":"","signals":{},"phases":[]})");
}

// The document tidies what the JSON leaves raw: "25HZ" becomes "25 Hz" and the blanks around "pct"
// and "30s" go. "touch.tap", which has only a rate, is listed as an event, and "bare" is in
// neither table. "calm" has no overrides and so gets no section, while the empty override of
// "bare" still gets a row under "rush".
TEST(ScenarioDoc, TitleTablesPhasesAndHint) {
  std::string out = Plain(scenario::scenarioDoc(Decode(kDemo)));
  EXPECT_EQ(out,
            "demo  A demo\n"
            "unlimited · default 25 Hz · 2 phases: calm, rush\n"
            "\n"
            "  SIGNAL          RATE  BASELINE    NOISE  UNIT\n"
            "  accel.xyz_mps2     —  0, 0, 9.81  —      —\n"
            "  ppg.hr_bpm      1 Hz  72          ±3     bpm\n"
            "  zeta.level      2 Hz  —           —      pct\n"
            "\n"
            "  EVENT        RATE\n"
            "  touch.tap  0.5 Hz\n"
            "\n"
            "PHASE RUSH · 30S\n"
            "  bare         \n"
            "  ppg.hr_bpm   +5 · ramp 30s\n"
            "  touch.tap    ×1.5\n"
            "\n"
            "Start it: tessarin mock start --scenario demo");
}

// With no signals there are no tables, so the hint follows the summary line directly. A missing
// duration reads as unlimited.
TEST(ScenarioDoc, WithoutPhasesOnlyDurationAndRate) {
  std::string out = Plain(scenario::scenarioDoc(Decode("name: q\nduration: 5m\ndefault_rate: 50hz\n")));
  EXPECT_EQ(out, "q\n5m · default 50 Hz\n\nStart it: tessarin mock start --scenario q");
  // No rate and no phases: the duration alone.
  EXPECT_THAT(Plain(scenario::scenarioDoc(Decode("name: q\n"))), HasSubstr("q\nunlimited\n"));
}

// A phase without overrides counts in the summary but gets no section of its own.
TEST(ScenarioDoc, OnePhaseIsSingular) {
  std::string out = Plain(scenario::scenarioDoc(Decode("name: q\nphases:\n  - name: only\n    duration: 1m\n")));
  EXPECT_THAT(out, HasSubstr("unlimited · 1 phase: only"));
  EXPECT_THAT(out, Not(HasSubstr("PHASE ONLY")));
}

TEST(UnknownScenario, SuggestionsValuesAndDetail) {
  auto reg = scenario::NewRegistry();
  // The load returns an error object that is true on failure, so false here means the built-in
  // scenarios were loaded.
  ASSERT_FALSE(reg->LoadFromEmbedded(scenario::BuiltinFiles(), "."));
  lib::Error err = mockstream::unknownScenario("basline", reg.get());
  const CLIError* e = err.As<CLIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "KQ-MOCK-NOTFOUND");
  EXPECT_EQ(e->Title, "There is no scenario called \"basline\".");
  EXPECT_EQ(e->Hint, "tessarin mock list-scenarios");
  EXPECT_EQ(e->Class, ErrorClass::User);
  EXPECT_THAT(e->DidYouMean, ElementsAre("baseline"));
  EXPECT_THAT(e->ValidValues, ElementsAre("baseline", "focus_session", "stress_spike", "workout"));
  EXPECT_EQ(e->Detail, "Scenarios: baseline, focus_session, stress_spike, workout.");
  EXPECT_EQ(ExitCodeFor(err), 4);

  // Without a registry the error has the same type, but no suggestions, no valid values and no
  // detail.
  lib::Error bare_err = mockstream::unknownScenario("x", nullptr);
  const CLIError* bare = bare_err.As<CLIError>();
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->DidYouMean.empty());
  EXPECT_TRUE(bare->ValidValues.empty());
  EXPECT_EQ(bare->Detail, "");
}

// Runs each test in a fresh working directory with nothing beside the executable.
class LoadScenariosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    // The process id keeps test runs going on at the same time apart, and the removal below clears
    // what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("mock-load-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scenarios");
    fs::current_path(dir_);
    saved_exe_ = scenario::executable_path;
    // Replaces the hook that locates the executable, so scenario files lying near the test binary
    // cannot join the load.
    scenario::executable_path = [] { return lib::Result<std::string>(std::string()); };
  }
  void TearDown() override {
    scenario::executable_path = saved_exe_;
    // Leaves the directory before deleting it, so the process is not left standing in one that is
    // gone.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a test
  // loads it.
  void Write(const std::string& name, std::string_view text) { std::ofstream(dir_ / "scenarios" / name) << text; }

  fs::path dir_, saved_cwd_;
  std::function<lib::Result<std::string>()> saved_exe_;
};

TEST_F(LoadScenariosTest, UnreadableDurationsFailTheLoad) {
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"name: a\nduration: 5x\n", "scenario \"a\": time: unknown unit \"x\" in duration \"5x\""},
      {"name: a\nduration: \"30\"\n", "scenario \"a\": time: missing unit in duration \"30\""},
      {"name: a\nphases:\n  - name: p\n    duration: soon\n",
       "scenario \"a\", phase \"p\": time: invalid duration \"soon\""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so a load sees one bad scenario at a time and the
    // message can only come from it.
    Write("a.yaml", c.yaml);
    auto reg = scenario::LoadChecked();
    ASSERT_FALSE(reg) << c.yaml;
    EXPECT_EQ(reg.error().Message(), c.want);
  }
}

TEST_F(LoadScenariosTest, EmptyUnlimitedAndZeroDurationsLoad) {
  // Covers the durations that need no unit: the word "unlimited", a phase with none at all, and
  // "0". By contrast "30" fails in the test above.
  Write("a.yaml", "name: a\nduration: unlimited\nphases:\n  - name: p\n  - name: q\n    duration: \"0\"\n");
  Write("b.yaml", "name: b\nduration: 1h30m\n");
  auto reg = scenario::LoadChecked();
  ASSERT_TRUE(reg) << reg.error().Message();
  // The built-in scenarios load together with the two files, and the sorted names mix both
  // sources.
  EXPECT_THAT(scenario::SortedNames(**reg), ElementsAre("a", "b", "baseline", "focus_session", "stress_spike", "workout"));
}

}  // namespace
}  // namespace mockcmd
