/*
 * Decodes one small fixed catalog and checks both the records that come out and the starter
 * document built from them. The tests share the catalog text but each decodes its own copy, so
 * none depends on another. The outputs differ in being on, selectable and available per system,
 * which lets the expected documents show what gets left out and why. Starter documents are
 * compared as exact text, so key order and spacing count as much as content.
 */
#include <gtest/gtest.h>

#include <string>

#include "zxm/zxm.h"

namespace {

// Outputs: focus (on, full everywhere), calm (on, unavailable on windows), steps
// (selectable but off), hidden (not selectable), mood (on, everywhere, forms without
// "state", no granularities). Inputs: motion.steps everywhere, motion.cadence missing
// windows, heart.rate only for calm.
const char* kCatalog = R"({
  "schema": "zxm-schema/1", "engine": "e7",
  "inputs": [
    {"key": "motion.steps", "on_device": ["android", "ios", "macos", "windows", "linux"]},
    {"key": "motion.cadence", "on_device": ["android", "ios", "macos", "linux"]},
    {"key": "heart.rate", "wearable": true, "on_device": ["android", "ios", "macos", "windows", "linux"]},
    {"key": "plain", "on_device": ["android", "ios", "macos", "windows", "linux"]}
  ],
  "outputs": [
    {"name": "focus", "selectable": true, "default_on": true, "granularities": ["raw", "band"],
     "forms": ["score", "state"], "requires": [{"any_of": ["motion.steps", "motion.cadence"], "min": 1}],
     "platforms": {"android": {"without_wearable": {"availability": "full"}},
                   "ios": {"without_wearable": {"availability": "full"}},
                   "macos": {"without_wearable": {"availability": "degraded"}},
                   "windows": {"without_wearable": {"availability": "full"}},
                   "linux": {"without_wearable": {"availability": "full"}}}},
    {"name": "calm", "selectable": true, "default_on": true, "granularities": ["raw"], "forms": ["state"],
     "requires": [{"any_of": ["heart.rate"]}],
     "platforms": {"android": {"without_wearable": {"availability": "full"}},
                   "ios": {"without_wearable": {"availability": "full"}},
                   "macos": {"without_wearable": {"availability": "full"}},
                   "windows": {"without_wearable": {"availability": "unavailable"}},
                   "linux": {"without_wearable": {"availability": "full"}}}},
    {"name": "steps", "selectable": true, "default_on": false, "requires": [{"any_of": ["plain"]}],
     "platforms": {"ios": {"without_wearable": {"availability": "full"}}}},
    {"name": "hidden", "selectable": false, "default_on": true,
     "platforms": {"ios": {"without_wearable": {"availability": "full"}}}},
    {"name": "mood", "selectable": true, "default_on": true, "forms": ["score", "curve"],
     "platforms": {"android": {"without_wearable": {"availability": "full"}},
                   "ios": {"with_wearable": {"availability": "full"}, "without_wearable": {"availability": "full"}},
                   "macos": {"without_wearable": {"availability": "full"}},
                   "windows": {"without_wearable": {"availability": "full"}},
                   "linux": {"without_wearable": {"availability": "full"}}}}
  ]})";

TEST(ZXMCatalog, Decodes) {
  auto c = zxm::DecodeCatalog(kCatalog);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Engine, "e7");
  // The lines below index outputs up to 4, so a wrong count has to stop the test here.
  ASSERT_EQ(c->Outputs.size(), 5u);
  EXPECT_EQ(c->Outputs[0].Requires[0].Min, 1);
  EXPECT_EQ(c->Outputs[4].WithWearable("ios"), "full");
  // Only ios has a "with_wearable" entry for mood; a system without one gives an empty string, not
  // an error.
  EXPECT_EQ(c->Outputs[4].WithWearable("android"), "");
  EXPECT_FALSE(c->Outputs[1].AvailableWithoutWearable("windows"));
  EXPECT_FALSE(c->Outputs[2].AvailableWithoutWearable("android"));  // missing counts as unavailable
  EXPECT_TRUE(c->Inputs[2].Wearable);
  // An object where the list of outputs belongs fails the decoding; it is not read as an empty
  // list.
  EXPECT_FALSE(zxm::DecodeCatalog(R"({"outputs": {"name": "x"}})"));
}

// One system name and the exact starter text expected for it.
struct StarterCase {
  const char* os;
  std::string want;
};

TEST(ZXMCatalog, Starter) {
  auto c = zxm::DecodeCatalog(kCatalog);
  ASSERT_TRUE(c);
  // What every system can do: calm drops out because windows has it as unavailable, and
  // motion.cadence because windows does not supply it, which leaves motion.steps to feed focus.
  // Focus takes "state" and "band"; mood has neither, so it gets its first form, "score", and an
  // empty granularity. No accel_placement is set.
  const std::string all =
      R"({"inputs":{"motion":["steps"]},"mode":"A","outputs":{"focus":{"forms":["state"],"granularity":"band"},)"
      R"("mood":{"forms":["score"],"granularity":""}},"purpose":"adaptation","retention":"latest_only",)"
      R"("schema":"zxm-schema/1"})";
  // Naming a system widens the result: ios and macos both regain calm, heart.rate and
  // motion.cadence. On macos focus is only "degraded" and still appears, so degraded counts as
  // available. Of these cases only ios carries accel_placement.
  const std::vector<StarterCase> cases = {
      {"", all},
      {"IOS", all},  // names are exact: another case means every system
      {"plan9", all},
      {"ios",
       R"({"accel_placement":"pocket","inputs":{"heart":["rate"],"motion":["steps","cadence"]},"mode":"A",)"
       R"("outputs":{"calm":{"forms":["state"],"granularity":"raw"},"focus":{"forms":["state"],"granularity":"band"},)"
       R"("mood":{"forms":["score"],"granularity":""}},"purpose":"adaptation","retention":"latest_only",)"
       R"("schema":"zxm-schema/1"})"},
      {"macos",
       R"({"inputs":{"heart":["rate"],"motion":["steps","cadence"]},"mode":"A",)"
       R"("outputs":{"calm":{"forms":["state"],"granularity":"raw"},"focus":{"forms":["state"],"granularity":"band"},)"
       R"("mood":{"forms":["score"],"granularity":""}},"purpose":"adaptation","retention":"latest_only",)"
       R"("schema":"zxm-schema/1"})"},
  };
  for (const auto& k : cases) {
    std::string got = zxm::Starter(*c, k.os);
    EXPECT_EQ(got, k.want) << k.os;
  }
}

TEST(ZXMCatalog, StarterOfACatalogWithNothingOn) {
  // This catalog has no schema, engine or inputs, and decoding still accepts it. With nothing
  // switched on, "inputs" and "outputs" stay in the document as empty objects, and android gets
  // its accel_placement all the same.
  auto c = zxm::DecodeCatalog(R"({"outputs":[{"name":"x","selectable":true,"default_on":false}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(zxm::Starter(*c, "android"),
            R"({"accel_placement":"pocket","inputs":{},"mode":"A","outputs":{},"purpose":"adaptation",)"
            R"("retention":"latest_only","schema":"zxm-schema/1"})");
}

}  // namespace
