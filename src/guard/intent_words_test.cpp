// Telling instructions from questions and chatter: the plain word search in front of the
// expressions must never change what they decide.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "guard/velmora.h"

namespace guard {
namespace {

// The Kelvin sign and the long s, which the expressions' case folding reads as k and s.
const std::string kKelvin = "\xE2\x84\xAA";
const std::string kLongS = "\xC5\xBF";

TEST(IntentWords, ChatterAgreesWithThePattern) {
  const std::vector<std::string> texts = {
      "lgtm",
      "LGTM, merge it",
      "Thank you so much",
      "thanks!",
      "approved",
      "Approve the change",
      "we merged it",
      "Deployed to staging",
      "let's go",
      "Lets Go team",
      "LOGGED IN now",
      "logged  in",  // two spaces: not the phrase
      "sounds good to me",
      "go ahead and ship it",
      "add a retry to the upload client",
      "refactor the billing module",
      "than" + kKelvin + "s a lot",  // thanKs through the Kelvin sign
      "Let" + kLongS + " go team",      // let's go through the long s
      kLongS + "hip it",                // not at a word's start: the long s is no word byte
      "caf\xC3\xA9 continue \xE2\x80\xA6",
      "\xE2\x80\xA6",
      "",
      "unmerged branch cleanup",
      "continuing the work on retries",
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(IsVelmoraChatter(t), RE2::PartialMatch(t, VelmoraChatterPattern())) << t;
  }
  EXPECT_TRUE(IsVelmoraChatter("than" + kKelvin + "s a lot"));
  EXPECT_TRUE(IsVelmoraChatter("Let" + kLongS + " go team"));
  EXPECT_FALSE(IsVelmoraChatter("add a retry to the upload client"));
}

TEST(IntentWords, InstructionsQuestionsAndChatter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"add a retry to the upload client", true},
      {"What does the upload client retry on", false},
      {"WHY is the upload client slow today", false},
      {"Is the upload client retrying at all", false},
      {"Issue a new token for the upload client", true},  // "is" only as a whole word
      {"Howto page for the upload client please", true},
      {"wh" + std::string("\xC3\xA0") + "t about the upload client here", true},
      {"looks good, go ahead and merge it", false},
      {"deploy the fix to staging now", false},  // deploy is chatter
      {"please review the deploy config for the payments service", true},  // nine words: only the ends count
      {"than" + kKelvin + "s for the fix everyone", false},
      {kLongS + "hould the upload client retry on errors", false},  // should, with the long s
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(IsInstruction(prompt), want) << prompt;
}

}  // namespace
}  // namespace guard
