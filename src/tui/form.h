// The option forms of the interface: rows of choices, toggles and text fields, a row of
// buttons, an optional "More options" row over the advanced fields, and the equivalent
// command line. Internal to src/tui.
//
// A form is owned by the model while it is open and only the update loop touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "termui/textinput.h"
#include "tui/model.h"

namespace tui {

enum fieldKind : int {
  kChoiceField = 0,
  kToggleField = 1,
  kTextField = 2,
  kSubmitButton = 3,
  kBackButton = 4,
  kMoreRow = 5,
};

// A row's flow metadata: the command-line flag, the flag's own default (a value equal to
// it is left out of the command line), the advanced mark, the help line, and whether a
// toggle's flag says the opposite of the toggle.
struct fieldMeta {
  std::string Flag;
  bool Advanced = false;
  std::string Help;
  std::string Default;
  bool Invert = false;
};

// A check on the trimmed text of a text row: the message, or nothing when it passes.
using fieldCheck = std::function<std::optional<std::string>(const std::string&)>;

struct formField {
  std::string Key, Label;
  int Kind = kTextField;
  std::string Hint;
  std::vector<std::string> Options;
  std::string EmptyLabel;
  std::map<std::string, std::string> OptionHelp;
  std::string Value;
  bool Bool = false;
  std::string Placeholder;
  fieldCheck Validate;
  bool Secret = false;
  fieldMeta Meta;

  // The value as text: "on"/"off", the text (placeholder or "—" when blank, the mask when
  // secret), the choice (its empty label when empty); empty for buttons and "More options".
  std::string display() const;
};

// What a key means to the flow code.
enum formResult : int { kFormStay = 0, kFormSubmit = 1, kFormBack = 2, kFormQuit = 3, kFormCopy = 4 };

struct form {
  std::string title, sub;
  std::vector<formField> fields;
  int cursor = 0;
  bool editing = false;
  termui::TextInput input;
  std::string err;
  std::string kind;
  std::string command;
  bool showMore = false;
  bool dropOpen = false;
  int dropIdx = 0;
  // Refreshed by every render: the narrow-mode decisions of the keys use the last one.
  int valueW = 0;
  bool confirmed = false;

  std::string Str(std::string_view key) const;
  bool Bool(std::string_view key) const;
  int Int(std::string_view key, int fallback) const;
  std::int64_t Int64(std::string_view key, std::int64_t fallback) const;
  formField* field(std::string_view key);

  bool visible(int i) const;
  bool narrow(const formField& f) const;
  void moveCursor(int step);
  void nudge(int step);
  void ensureEdit();
  bool commitEdit();
  int submit();
  int activate();
  std::pair<int, Cmd> handleKey(const termui::KeyMsg& key);
  // The page; `commandLine` is the display form of the equivalent command line.
  std::string view(const Model& m, const std::string& commandLine);
  std::string hint() const;

  // Merges a flow's metadata once per flow key.
  void applySpec(const std::string& key);
  // The equivalent command line: the prefix, the positional arguments, then each flagged
  // row that differs from its default. The display form masks secret values.
  std::string Command(const std::vector<std::string>& args, bool display) const;
};

// The focused row is a text row (the form edits it).
bool formOnText(const form& f);
form newForm(std::string title, std::string sub, std::vector<formField> fields);
// The display width of a choice's options side by side, 5 columns per gap.
int segmentsWidth(const formField& f);
// One "•" per byte of the value, at most 12: the form's own mask.
std::string formMask(std::string_view secret);
// One word for a POSIX shell: unchanged when it holds nothing the shell reads specially,
// otherwise single-quoted.
std::string shellQuote(std::string_view s);

// Field checks (the flows attach them to text rows).
std::optional<std::string> validatePort(const std::string& s);
fieldCheck validateInt64(std::string name);
fieldCheck validateNonEmpty(std::string name);
std::optional<std::string> validateVersionFlag(const std::string& s);
std::optional<std::string> validateSpeed(const std::string& s);
std::optional<std::string> validateDuration(const std::string& s);
std::optional<std::string> validateOrviKey(const std::string& s);
// The secret API-key prefix the Orvi key field checks against, and the live prefix its
// placeholder shows: the platform's own, so that the form takes every key the Orvi
// client takes.
inline constexpr std::string_view kOrviSecretKeyPrefix = config::kSecretKeyPrefix;
inline constexpr std::string_view kOrviLiveKeyPrefix = config::kLiveSecretKeyPrefix;

// The flow metadata.
struct formSpec {
  std::string Title, Command;
  std::map<std::string, fieldMeta> Fields;
};
// Filled on first use, read-only afterwards.
const std::map<std::string, formSpec>& formSpecs();

}  // namespace tui

namespace tui {

// ---- The flow forms (flows.cpp, flowsubmit.cpp) ---------------------------------------------

void openInstallForm(Model& m, const std::vector<std::string>& args);
void openOrviKeyForm(Model& m, const std::string& message);
void openSyncForm(Model& m);
void openMockForm(Model& m);
void openLocalForm(Model& m);
void openReceiverForm(Model& m);
void openLoginForm(Model& m);
void openLogoutForm(Model& m);
void openRecordForm(Model& m);
void openReplayForm(Model& m);
void openCleanupForm(Model& m);
void openRuntimeInstallForm(Model& m);
void openRuntimeUpgradeForm(Model& m);
// Opens the form of a flow key (the menu and boot keys); false when the key has none.
bool openFlowForm(Model& m, const std::string& kind);

bool installTakesVariant(const std::vector<std::string>& args);
// Whether the project lacks its lock file; looks the file up without opening it.
bool syncNoLock(const Model& m, const std::string& dir);
void syncFormRefresh(Model& m);
// Closes the sync form and opens the install hub, whose back leads home.
void openSyncInstall(Model& m);
Cmd handleFormKeys(Model& m, const termui::KeyMsg& key);
std::string viewForm(const Model& m);
std::string formCommand(const Model& m, bool display);
Cmd bootDirect(Model& m, const std::string& key);

// The service record's start values (all empty without Deps.Defaults).
Defaults formDefaults(const Model& m);
// No form open any more.
void dropForm(Model& m);
Cmd submitForm(Model& m);
// The open form read into each flow's option record.
MockStartOpts mockOptsOf(const Model& m);
LocalStartOpts localOptsOf(const Model& m);
ReceiverStartOpts receiverOptsOf(const Model& m);
LoginOpts loginOptsOf(const Model& m);
RecordOpts recordOptsOf(const Model& m);
ReplayOpts replayOptsOf(const Model& m);
CleanupOpts cleanupOptsOf(const Model& m);
RuntimeInstallOpts runtimeInstallOptsOf(const Model& m);
RuntimeUpgradeOpts runtimeUpgradeOptsOf(const Model& m);
InstallOpts installOptsOf(const Model& m);
Cmd runInstall(Model& m, const std::string& title, const InstallOpts& o);
Cmd runSync(Model& m, const std::string& project);
Cmd startSignIn(Model& m, const LoginOpts& o);
Cmd startSignOut(Model& m, bool revoke);

// Row builders the flow and section forms share (flows.cpp).
formField textRow(std::string key, std::string label, std::string value, std::string placeholder,
                  fieldCheck check = {}, bool secret = false);
formField toggleRow(std::string key, std::string label, bool on, std::string hint = "");
formField choiceRow(std::string key, std::string label, std::string value, std::vector<std::string> options,
                    std::string emptyLabel = "", std::map<std::string, std::string> help = {});
formField submitRow(std::string label, std::string hint);
formField backRow();

// ---- The section forms (sectionforms.cpp, sectionsubmit.cpp) --------------------------------

// Their metadata, added to the flow table when it is filled.
void addSectionSpecs(std::map<std::string, formSpec>& table);
// Appends the run and back buttons, opens the form on the form view with the kind's
// metadata, returning to the screen the user came from.
void openSectionForm(Model& m, const std::string& kind, std::string title, std::string sub,
                     std::vector<formField> fields);
void openGuardReportForm(Model& m);
void openGuardCheckForm(Model& m);
void openGuardAllowForm(Model& m);
void openGuardPackForm(Model& m);
void openGuardInitForm(Model& m);
void openGuardInstallForm(Model& m);
void openTeamJoinForm(Model& m);
void openFeedbackForm(Model& m);
void openVaelaConnectForm(Model& m, bool connect);
void openVelmoraSetupForm(Model& m);
void openInitForm(Model& m);
// command: "catalog", "init", "validate", "diff", "publish" or "pull".
void openZXMForm(Model& m, const std::string& command);
// The hosted Velmora API the team form offers when its field is left empty.
std::string hostedVelmoraAPI();
std::optional<std::string> validateAllowFor(const std::string& s);
std::optional<std::string> validatePositiveInt(const std::string& s);
// The Velmora set-up child's arguments: a "--skip-" flag per step turned off, then the
// agents and organisation when given.
std::vector<std::string> velmoraSetupFlags(const form& f);
// Relabels the run button after the kind's verb ("Preview" while Write is off).
void sectionFormRefresh(Model& m);
// The question asked before a form that writes; an empty prompt asks nothing.
struct sectionQuestion {
  std::string prompt, verb;
};
sectionQuestion sectionFormQuestion(const Model& m);
std::string sectionFormCommand(const Model& m, bool display);
// The action a section form's run starts, its values and services copied now, and
// whether leaving its card returns to the form; no action for the Velmora set-up (a
// hand-over) or a kind that is not a section form's.
struct sectionRun {
  ResultFn fn;
  bool keep = false;
};
sectionRun sectionRunOf(const Model& m);
Cmd submitSectionForm(Model& m);
// Handles the Velmora set-up, init and the schema forms; false for any other kind.
bool submitCloudForm(Model& m, Cmd& cmd);
// The step an inline "yes" runs: the submission once more, marked confirmed.
std::pair<Model, Cmd> confirmedSectionSubmit(Model m);

}  // namespace tui
