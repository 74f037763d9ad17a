/*
 * Checks the explain command from its topic table up to its printed output. The early tests pin
 * the table, the topic lookup errors and the JSON form; the middle ones feed text through mention
 * marking, body splitting and example splitting; the last one runs the whole command. MentionTree
 * supplies the command tree that marking consults, and CapturedUI swaps the process-wide UI for
 * one that writes to strings. Many expectations quote the real primers, so an edit to a topic's
 * text, examples or related list can fail tests here.
 */
#include "commands/help/explain_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/help_testutil.h"
#include "cli/options.h"
#include "commands/help/explain_tui.h"
#include "lib/text.h"
#include "ui/global.h"

namespace helpcmd {
using namespace cli;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The commands the primers mention.
struct MentionTree : cli::testing::HelpTree {
  // The helper tree already has mock and explain; this adds the other commands that the cases
  // below expect to be recognised.
  MentionTree() : cli::testing::HelpTree(false) {
    auto& mock = t("mock");
    cli::testing::AddCmd(mock, "record", "Record");
    cli::testing::AddCmd(mock, "replay", "Replay");
    cli::testing::AddCmd(*root, "local", "Local platform");
    // The alias is what lets "tessarin upgrade now" be marked, through the alias check in findSub.
    cli::testing::AddCmd(*root, "update", "Update").aliases = {"upgrade"};
  }
  lib::cmd::Command& t(const std::string& path) { return Find(path); }
};

// Captures what the process-wide UI prints, and restores the previous one.
struct CapturedUI {
  lib::StringWriter out, err;
  std::shared_ptr<ui::UI> saved;
  explicit CapturedUI(bool quiet = false) {
    // SetCurrent hands back the UI it replaces, which is kept for the destructor.
    saved = ui::SetCurrent(std::make_unique<ui::UI>(out, err, true, quiet, false));
  }
  // The text without the bold that a colourless painter still applies.
  std::string text() const { return stripANSI(out.str()); }
  // The destructor body runs before out and err are destroyed, so the UI that writes to them is no
  // longer current when they go. Nested captures unwind in the right order for the same reason.
  ~CapturedUI() { ui::SetCurrent(std::move(saved)); }
};

// The keys come in sorted order, and the full list is spelled out on purpose: a new topic must be
// added here, in the "Topics:" detail text, and in the counts of nine in the tests below.
TEST(ExplainTopics, Table) {
  std::vector<std::string> keys;
  for (const auto& [k, t] : explainTopics()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("consent", "hrv", "local", "mock", "receiver", "recovery", "update", "wear", "zxi"));
  for (const auto& [k, t] : explainTopics()) {
    // Related keys name primers that exist.
    for (const auto& r : t.Related) EXPECT_TRUE(findExplainTopic(r)) << k << " -> " << r;
    // The body's form: single blank lines between paragraphs, lines of at most 76
    // columns, no surrounding white space.
    EXPECT_EQ(t.Body.find("\n\n\n"), std::string::npos) << k;
    // Surrounding white space would go unseen in explainBody, which trims the body first, but
    // explainJSON is given the topic itself, so the stored form is checked.
    EXPECT_EQ(t.Body, std::string(lib::TrimSpace(t.Body))) << k;
    size_t start = 0;
    while (start < t.Body.size()) {
      size_t nl = t.Body.find('\n', start);
      // The last line has no newline after it, so its end is the end of the body.
      if (nl == std::string::npos) nl = t.Body.size();
      EXPECT_LE(lib::RuneCount(std::string_view(t.Body).substr(start, nl - start)), 76u) << k;
      start = nl + 1;
    }
  }
  // Other tests below use update as their example of a topic with no related ones, so this must
  // hold for them to mean anything.
  EXPECT_TRUE(explainTopics().at("update").Related.empty());
}

// An empty topic and one with a space inside both give no key, while outer spaces and tabs are
// dropped.
TEST(NormaliseTopic, TrimsAndLowerCases) {
  EXPECT_EQ(normaliseTopic("  HRV \t"), "hrv");
  EXPECT_EQ(normaliseTopic("Zxi"), "zxi");
  EXPECT_EQ(normaliseTopic(""), std::nullopt);
  EXPECT_EQ(normaliseTopic("h rv"), std::nullopt);
}

// Close misspellings and words that begin with a key get one suggestion, and the hint then names
// that topic. Without a suggestion, as for "quantum" or an empty topic, the hint falls back to the
// list command. The remaining fields are the same in each case.
TEST(SuggestExplainTopic, NotFoundError) {
  struct Case {
    std::string topic;
    std::vector<std::string> did_you_mean;
    std::string hint;
  };
  const Case cases[] = {
      {"hrx", {"hrv"}, "tessarin explain hrv"},
      {"recoveryscore", {"recovery"}, "tessarin explain recovery"},  // begins with a key
      {"mok", {"mock"}, "tessarin explain mock"},
      {"quantum", {}, "tessarin explain   # list topics"},
      {"", {}, "tessarin explain   # list topics"},
  };
  for (const auto& c : cases) {
    CLIError e = suggestExplainTopic(c.topic);
    EXPECT_EQ(e.DidYouMean, c.did_you_mean) << c.topic;
    EXPECT_EQ(e.Hint, c.hint) << c.topic;
    EXPECT_EQ(e.Code, "KQ-EXPLAIN-NOTFOUND");
    EXPECT_EQ(e.Class, ErrorClass::User);
    EXPECT_EQ(e.Title, "No primer for " + lib::Quote(c.topic) + ".");
    EXPECT_EQ(e.Detail, "Topics: consent, hrv, local, mock, receiver, recovery, update, wear, zxi.");
    EXPECT_EQ(e.ValidValues.size(), 9u);
    EXPECT_EQ(ExitCodeFor(lib::Error(e)), 4);
  }
}

// The order of the keys is part of what is checked, as is an empty related list appearing as []
// and not being left out.
TEST(ExplainJSON, TopicAndIndex) {
  lib::json::Value v = explainJSON("update", explainTopics().at("update"));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("topic", "command", "title", "summary", "body", "examples", "related"));
  EXPECT_EQ(v["command"], "tessarin explain update");
  EXPECT_EQ(lib::json::Dump(v["related"]), "[]");
  // Examples stay raw lines in JSON, comment included, unlike the command and comment pairs that
  // explainExamples makes for the text form.
  EXPECT_EQ(v["examples"][1], "tessarin upgrade --yes");
  EXPECT_EQ(explainJSON("hrv", explainTopics().at("hrv"))["examples"][0],
            "tessarin mock start --scenario stress_spike    # HRV drops during simulated stress")
      << "example lines keep their spacing and comments";

  lib::json::Value ix = explainIndexJSON();
  // An assertion that stops the test, because the next check indexes into items. Index 1 is hrv,
  // second in sorted order after consent.
  ASSERT_EQ(ix["items"].size(), 9u);
  EXPECT_EQ(lib::json::Dump(ix["items"][1]),
            R"({"topic":"hrv","summary":"The variability metric that matters more than heart rate."})");
}

TEST(MarkCommandMentions, MarksWhatTheTreeKnows) {
  MentionTree t;
  struct Case {
    const char* text;
    const char* want;
  };
  // Punctuation decides how many mentions are found. "run tessarin local, then tessarin update."
  // has a comma that ends the first match, so both are marked. In "tessarin mock record and
  // tessarin mock replay save" only spaces separate the words, so one match takes them all and
  // only its leading mention is marked.
  const Case cases[] = {
      {"tessarin mock start produces streams", "`tessarin mock start` produces streams"},
      {"use tessarin mock start --vendor whoop for Whoop", "use `tessarin mock start --vendor` whoop for Whoop"},
      {"(see tessarin explain consent).", "(see `tessarin explain consent`)."},
      {"tessarin explain nothing", "`tessarin explain` nothing"},
      {"tessarin mock record and tessarin mock replay save", "`tessarin mock record` and tessarin mock replay save"},
      {"tessarin upgrade now", "`tessarin upgrade` now"},
      {"run tessarin local, then tessarin update.", "run `tessarin local`, then `tessarin update`."},
      {"tessarin mock <scenario> x", "`tessarin mock <scenario>` x"},
      {"tessarin nothing here", "tessarin nothing here"},
      {"tessarin --help", "tessarin --help"},
      {"the Tessarin cloud", "the Tessarin cloud"},
      {"xtessarin mock start", "xtessarin mock start"},
      {"tessarin", "tessarin"},
  };
  for (const auto& c : cases) EXPECT_EQ(markCommandMentions(c.text, t.root.get()), c.want) << c.text;
  // A null root turns marking off even for text that the tree would recognise.
  EXPECT_EQ(markCommandMentions("tessarin mock start", nullptr), "tessarin mock start");
}

// The primer's indented lines form the one code block, third of five, and their indent is gone
// from the result.
TEST(ExplainBody, ProseAndCodeBlocks) {
  MentionTree t;
  auto blocks = explainBody(explainTopics().at("update").Body, t.root.get());
  std::vector<std::string> kinds;
  for (const auto& b : blocks) kinds.push_back(b.As<ui::Prose>() ? "prose" : b.As<ui::CodeBlock>() ? "code" : "?");
  EXPECT_THAT(kinds, ElementsAre("prose", "prose", "code", "prose", "prose"));
  const ui::CodeBlock* code = blocks[2].As<ui::CodeBlock>();
  ASSERT_TRUE(code);
  EXPECT_THAT(code->lines, ElementsAre("the binary was installed by a package manager (--force overrides)",
                                       "the build is for Windows, where you run the installer again instead"));
  const ui::Prose* first = blocks[0].As<ui::Prose>();
  ASSERT_TRUE(first);
  EXPECT_THAT(first->text, ::testing::StartsWith("`tessarin update` (alias `tessarin upgrade`) fetches the latest "
                                                 "release manifest and applies it:"))
      << "lines of a paragraph are joined with single spaces";
  EXPECT_EQ(first->max_width, 72);

  // The blocks are intro, code one, then prose, code again and last. The three newlines split at
  // the first two, and the one left over makes an empty line at the head of the final paragraph,
  // which the join leaves out.
  auto mixed = explainBody("intro\n  code one\nthen prose\n\tcode again\n\n\nlast", nullptr);
  ASSERT_EQ(mixed.size(), 5u);  // a change of kind closes a block; so does a paragraph end
  EXPECT_EQ(mixed[0].As<ui::Prose>()->text, "intro");
  EXPECT_EQ(mixed[1].As<ui::CodeBlock>()->lines, std::vector<std::string>{"code one"});
  EXPECT_EQ(mixed[3].As<ui::CodeBlock>()->lines, std::vector<std::string>{"code again"});
  EXPECT_EQ(mixed[4].As<ui::Prose>()->text, "last");
}

TEST(ExplainExamples, CommandAndComment) {
  // The first line shows the padding before # being trimmed. "#tessarin odd" stays whole because
  // the search for # skips the first character, and the last line splits at its first # only.
  explainTopic t;
  t.Examples = {"tessarin local                          # serves /api + revoke", "tessarin update",
                "#tessarin odd", "tessarin a # b # c"};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : explainExamples(t)) got.emplace_back(e.cmd, e.comment);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"tessarin local", "serves /api + revoke"},
                               std::pair<std::string, std::string>{"tessarin update", ""},
                               std::pair<std::string, std::string>{"#tessarin odd", ""},
                               std::pair<std::string, std::string>{"tessarin a", "b # c"}));
}

TEST(ExplainDoc, Blocks) {
  ui::Doc doc = explainDoc(explainTopics().at("zxi"), nullptr);
  // Three blocks are needed for the checks below, which look at the first and the last two:
  // heading, then examples and related at the end.
  ASSERT_GE(doc.blocks.size(), 3u);
  const ui::Heading* h = doc.blocks.front().As<ui::Heading>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->text, "Zentrix Interface (ZXI)");
  EXPECT_EQ(h->max_width, 72);
  const ui::Labelled* rel = doc.blocks.back().As<ui::Labelled>();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->text, "consent \u00b7 hrv \u00b7 wear");
  const ui::Examples* ex = doc.blocks[doc.blocks.size() - 2].As<ui::Examples>();
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->numbered);
  EXPECT_EQ(ex->items.size(), 3u);

  // Checked against update since its related list is empty, so the last block is something other
  // than Labelled.
  ui::Doc update = explainDoc(explainTopics().at("update"), nullptr);
  EXPECT_FALSE(update.blocks.back().As<ui::Labelled>()) << "no related line without related topics";
}

TEST(RunExplain, TextJSONAndQuiet) {
  MentionTree t;
  lib::cmd::Command& explain = t.Find("explain");
  // Opts() is shared by the whole process, so it is saved here and put back at the end. Between
  // those points the format carries over from block to block: text for the first two, json from
  // the middle of the third onward.
  RootOptions saved = Opts();
  {
    CapturedUI cap;
    Opts().format = "text";
    // A lib::Error is false when there is no error, so EXPECT_FALSE here means success.
    EXPECT_FALSE(runExplain(explain, {}));
    EXPECT_THAT(cap.text(), HasSubstr("Topics  9\n"));
    EXPECT_THAT(cap.text(), HasSubstr("\n  hrv       The variability metric that matters more than heart rate.\n"));
    EXPECT_THAT(cap.text(), HasSubstr("tessarin explain <topic> reads one\n"));
  }
  {
    CapturedUI cap;
    EXPECT_FALSE(runExplain(explain, {"mock"}));
    EXPECT_THAT(cap.text(), ::testing::StartsWith("Mock data generation\nVendor-faithful biosignal data"));
    EXPECT_THAT(cap.text(), HasSubstr("RELATED  local \u00b7 wear"));
  }
  {
    // One quiet UI serves both runs. The text run must leave out empty, and so the JSON run after
    // it can parse the captured output as a single value; JSON is printed even when quiet.
    CapturedUI cap(true);
    EXPECT_FALSE(runExplain(explain, {"mock"}));
    EXPECT_EQ(cap.out.str(), "") << "quiet text output prints nothing";
    Opts().format = "json";
    // Spaces and capitals in the argument are normalised before the lookup, and the output names
    // the plain key.
    EXPECT_FALSE(runExplain(explain, {" HRV "}));
    auto v = lib::json::Parse(cap.out.str());
    ASSERT_TRUE(v) << cap.out.str();
    EXPECT_EQ((*v)["topic"], "hrv");
    EXPECT_EQ((*v)["command"], "tessarin explain hrv");
  }
  {
    CapturedUI cap;
    // The format is still json here. An unknown topic comes back as an error for the caller, with
    // nothing written to standard output.
    lib::Error e = runExplain(explain, {"hrx"});
    ASSERT_TRUE(e.Holds<CLIError>());
    EXPECT_EQ(e.As<CLIError>()->DidYouMean, std::vector<std::string>{"hrv"});
    EXPECT_EQ(cap.out.str(), "");
  }
  Opts() = saved;
}

}  // namespace
}  // namespace helpcmd
