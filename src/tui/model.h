// The interface's model, its messages and the operations the package's files share.
// Internal to src/tui: the rest of the program sees deps.h and tui.h.
//
// `Model` is one value: every update step takes a model and returns the new one with at
// most one command. Fields the interface holds by reference (the service record, the
// bridge, the brand renderer, the result card, the running services' records) are
// shared pointers, so a copy of the model is cheap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brand/picture.h"
#include "termui/spinner.h"
#include "termui/style.h"
#include "termui/termui.h"
#include "termui/textinput.h"
#include "theme/theme.h"
#include "tui/deps.h"
#include "ui/painter.h"

namespace tui {

using termui::Cmd;
using termui::Msg;
using Clock = std::chrono::steady_clock;

// ---- Views ----------------------------------------------------------------------------------

enum View : int {
  kHome = 0,
  kLogin = 1,
  kHelp = 2,
  kAction = 3,
  kMockHub = 4,
  kScenarioPick = 5,
  kMockRun = 6,
  kInstallHub = 7,
  kUpdate = 8,
  kOrvi = 9,
  kLocalHub = 10,
  kLocalRun = 11,
  kReceiverHub = 12,
  kReceiverRun = 13,
  kExplain = 14,
  kRuntimeHub = 15,
  kConfigHub = 16,
  kSectionHub = 17,
  kForm = 18,
  kSettings = 19,
  kConnect = 20,
};

// ---- Styles ---------------------------------------------------------------------------------

// The interface's named styles over one colour theme.
struct Theme {
  bool Color = false;
  theme::Theme Tokens;
  // The painter over Tokens (colour only when the theme and its tokens have it), made
  // once with the theme.
  ui::Painter Paint;
  termui::Style LogoMark, LogoSquare, Title, Subtitle, MenuItem, MenuActive, MenuSection, Hint, StatusBar, Panel, Ok,
      Warn, Err, Dim, Accent, ErrorCard, SuccessCard, InfoCard, PageTitle, Heading, Badge, Button, Toast;
};

Theme NewTheme(bool no_color);
Theme buildTheme(const theme::Theme& t);
std::shared_ptr<brand::Renderer> newBrandRenderer(const Theme& t);
std::shared_ptr<brand::Renderer> brandRendererOn(brand::RGB bg, const Theme& t, theme::Profile profile);
// The painter every view draws through.
inline const ui::Painter& painterOf(const Theme& t) { return t.Paint; }

enum class LockupSize : int { None = 0, Small = 1, Large = 2 };
int cols(LockupSize s);

// ---- Background work ------------------------------------------------------------------------

using contextCancel = std::function<void()>;

// The link from background work to the loop: one per run.
class msgBridge {
 public:
  void attach(std::shared_ptr<termui::Program> p);
  void detach();
  // Offers the message to the loop and waits until it is taken; dropped when there is
  // no program or its run has ended.
  void send(Msg msg) const;
  lib::Error withTerminalReleased(const std::function<lib::Error()>& fn) const;
  // Bytes straight to the terminal, between two frames (the clipboard sequence).
  lib::Error writeRaw(std::string_view bytes) const;
  std::atomic<bool> exited{false};

 private:
  std::shared_ptr<termui::Program> program() const;
  mutable std::mutex mu_;
  std::shared_ptr<termui::Program> program_;
};

// The count of tracked work still running, which the exit waits for.
class liveWork {
 public:
  void begin();
  void end();
  // True once the count is 0, false when the timeout passed first.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
  std::uint64_t stretch_ = 0;  // bumped when the count falls to zero
};

liveWork& backgroundWork();
std::shared_ptr<msgBridge>& globalBridge();

// A unit of background work before it becomes a loop command: the runners build jobs,
// so that the action's stamp and the work count can wrap them. Empty: no work.
using Job = std::function<Msg()>;
inline Cmd toCmd(Job j) { return j ? Cmd(std::move(j)) : Cmd{}; }
// Counts the job as running work while it runs.
Job tracked(Job j);

// ---- Messages -------------------------------------------------------------------------------

struct actionDoneMsg {
  ActionResult Result;
  std::uint64_t Seq = 0;
};
struct actionProgressMsg {
  std::string Line;
};
struct transferMsg {
  Transfer T;
  std::uint64_t Seq = 0;
};
struct loginDeviceMsg {
  std::string URL, Code;
};
struct loginDoneMsg {
  lib::Error Err;
  std::uint64_t Gen = 0;
};
struct mockReadyMsg {
  MockInfo Info;
};
struct mockDoneMsg {
  lib::Error Err;
  std::uint64_t Gen = 0;
};
struct localReadyMsg {
  LocalInfo Info;
};
struct receiverReadyMsg {
  ReceiverInfo Info;
};
struct serviceDoneMsg {
  std::string Kind;
  lib::Error Err;
  std::uint64_t Gen = 0;
};
struct statusMsg {
  Status S;
};
struct overviewMsg {
  Overview O;
};
struct updateNoticeMsg {
  UpdateNotice N;
};
struct updateInfoMsg {
  UpdateInfo I;
};
struct updateAppliedMsg {
  ActionResult R;
};
struct scenariosMsg {
  std::vector<ScenarioInfo> Items;
  lib::Error Err;
};
struct bootActionMsg {
  std::string Key;
  std::vector<std::string> InstallArgs;
};
struct toastExpireMsg {
  int seq = 0;
};
struct tickMsg {
  std::chrono::system_clock::time_point t;
};
struct splashTickMsg {};
// The appearance settings as they were when the interface opened.
struct appearanceMsg {
  Appearance A;
};
// The brand art of generation gen is drawn (artJob).
struct artDrawnMsg {
  int gen = 0;
};
struct beatTickMsg {};
struct resultBeatTickMsg {};
struct fadeTickMsg {};
// The live chain carries its generation: only the newest chain runs on.
struct liveTickMsg {
  std::uint64_t gen = 0;
};
struct orviBlinkDoneMsg {};
// A chat reply or a lookup's answer, and the reveal's timer.
struct orviChatDoneMsg {
  OrviChatResult R;
  std::uint64_t gen = 0;  // the visit that asked; an answer to an earlier one is dropped
};
struct orviStreamTickMsg {};
struct updateNoticeRetryMsg {};

// ---- The model ------------------------------------------------------------------------------

struct Model;
struct form;
// One entry of the chat's history: "you", "orvi", "error" or "info".
struct orviTurn {
  std::string Role, Content;
  bool operator==(const orviTurn&) const = default;
};
// A model step: held for re-runs, inline confirms and undo.
using ModelStep = std::function<std::pair<Model, Cmd>(Model)>;

struct BootAction {
  std::string Action;
  std::vector<std::string> InstallArgs;
};

// The pending inline question and the undo toast of the interaction layer.
struct inlineConfirm {
  std::string prompt, verb, keep;
  std::shared_ptr<ModelStep> run;
};
struct undoToast {
  std::string text;
  int seq = 0;
  Clock::time_point until;
  std::shared_ptr<ModelStep> undo;
};
struct interactState {
  std::string overlay;  // "help", "palette" or empty
  std::string query;
  int pcursor = 0;
  std::optional<inlineConfirm> confirm;
  std::optional<undoToast> toast;
  int toastSeq = 0;
  std::optional<MockStartOpts> lastMock;
  std::optional<LocalStartOpts> lastLocal;
  std::optional<ReceiverStartOpts> lastReceiver;
};

// The state of the fetched screens (lists, usage, doctor).
struct screenState {
  std::string kind;
  std::string listKind;  // "orgs", "projects" or "apikeys" on a list screen
  int cursor = 0;
  std::string filter;
  bool filtering = false;
  bool detail = false;
  bool pick = false;
  std::string pickFor;  // the list the organisation picker returns to
  int readOff = 0;
};

// The settings screen: the look being tried and the look to put back.
struct settingsState {
  int cursor = 0;
  Appearance cur, orig;
  int back = kHome;
  std::string err;
  std::shared_ptr<const Theme> origTheme;
  std::shared_ptr<brand::Renderer> origBrand;
  bool origMotion = false;
  theme::Mode autoMode = theme::Mode::Dark;
  bool bgKnown = false;
  bool colorOK = false;
  // What the process held at open, put back exactly on a cancel: the current colour
  // theme (which differs from the interface's own under --no-color) and the
  // reduced-motion mark; and whether the surroundings force motion off.
  theme::Theme origCurrent;
  bool origReduced = false;
  bool motionForced = false;
  // Set while a tried look is applied and not saved: leaving the screen puts it back.
  bool open = false;
};

struct Model {
  // Services, look and motion.
  struct Look {
    std::shared_ptr<const Deps> deps;
    tui::Theme theme;
    std::shared_ptr<msgBridge> bridge;
    std::shared_ptr<brand::Renderer> brand;
    bool motion = false;
    termui::Spinner spin;
    theme::Mode detectedMode = theme::Mode::Dark;
    bool bgKnown = false;
    // The mode the theme had when the interface opened, and whether the appearance
    // settings have been read since (noteAppearance): they are read off the loop, so
    // that the first frame never waits for the settings files.
    theme::Mode startMode = theme::Mode::Dark;
    bool appearanceSeen = false;
    bool noColor = false;  // opened with --no-color
    // The opening screen's brand art is drawn off the loop, so that the first frame never
    // waits for the cell encoder: while artWait is set the lockup keeps its place with
    // blank art, until the drawing of generation artGen is back (artDrawnMsg). Only Run
    // sets it; a model made otherwise draws its art at once.
    bool artWait = false;
    int artGen = 0;
  } look;
  // Screen, navigation and scrolling.
  struct Nav {
    int width = 0, height = 0;
    int view = kHome;
    int cursor = 0;
    std::string notice;
    int scrollY = 0;
    int scrollView = kHome;
    bool homeMoved = false;
    int connectBack = kHome, hubBack = kHome, hubBackFor = kHome;
  } nav;
  struct Anim {
    int splash = -1, beat = -1;
    bool pendingBeat = false;
    int resultBeat = -1, fadeStep = 0;
    int orviBlinkPhase = 0, orviBlink = 0;
    std::uint64_t liveGen = 0;
  } anim;
  struct Account {
    tui::Status status;
    tui::Overview overview;
  } acct;
  struct SignIn {
    std::string loginURL, loginCode, loginErr;
    bool loginDone = false, loginBusy = false;
    contextCancel loginCancel;
    std::uint64_t loginGen = 0;
    std::string loginCopied;
  } login;
  struct Action {
    bool actionBusy = false;
    std::shared_ptr<const ActionResult> actionResult;
    std::vector<std::string> actionLog;
    std::vector<Transfer> transfers;
    std::shared_ptr<const ModelStep> actionRerun;
    bool actionPausing = false, actionPaused = false;
    std::string actionTitle;
    Clock::time_point actionStart{};
    std::uint64_t actionSeq = 0, downloadWinding = 0;
    int actionBack = kHome;
    contextCancel actionCancel;
  } act;
  struct Mock {
    int mockCursor = 0;
    std::vector<ScenarioInfo> scenarios;
    bool scenariosLoaded = false;  // the last load answered (the list may be empty)
    std::string scenariosErr, mockScenario;
    std::string mockVendor = "whoop";
    bool mockWeb = true;
    std::string mockDuration, mockPickMode;
    bool mockChosen = false;
    std::shared_ptr<const MockInfo> mockInfo;
    contextCancel mockCancel;
    std::uint64_t mockGen = 0;
    std::string mockErr;
    bool mockStarting = false, mockSwitching = false;
    int mockSwitchCursor = 0;
  } mock;
  struct Install {
    int installCursor = 0;
    bool installPicking = false;
  } inst;
  struct Forms {
    BootAction boot;
    std::shared_ptr<tui::form> form;  // the open form (form.h)
    std::string formKind;
    int formBack = kHome;
    std::vector<std::string> formArgs;
  } forms;
  struct Orvi {
    termui::TextInput orviInput;
    std::vector<orviTurn> orviTurns;
    int orviScroll = 0;
    bool orviBusy = false;
    std::string orviSession, orviPersona, orviMode, orviModel, orviAPIKey, orviSecret;
    std::u32string orviStreamFull;
    int orviStreamShown = 0;
    // The turn the reveal writes into: the reply's own, never another.
    int orviStreamTurn = -1;
    bool orviStreaming = false;
    std::uint64_t orviGen = 0;
  } orvi;
  struct Hubs {
    int svcCursor = 0;
    int svcOwner = kHome;
    std::string svcHub, hubID, screenHub;
    contextCancel localCancel, recvCancel;
    std::uint64_t localGen = 0, recvGen = 0;
    bool svcFullLog = false;
  } hubs;
  interactState ix;
  struct Running {
    bool localStarting = false, recvStarting = false;
    std::shared_ptr<const LocalInfo> localInfo;
    std::shared_ptr<const ReceiverInfo> receiverInfo;
  } run;
  struct Explain {
    std::vector<ExplainTopic> explainTopics;
    std::string explainErr;
  } ex;
  screenState scr;
  settingsState set;
  struct Update {
    bool updateBusy = false, updateApplying = false;
    std::shared_ptr<const UpdateInfo> updateInfo;
    int updateCursor = 0;
    std::shared_ptr<const UpdateNotice> updateNotice;
    std::string notifiedKey;
  } upd;

  const Deps& deps() const { return *look.deps; }
};

// ---- The loop (app.cpp) ---------------------------------------------------------------------

Model New(bool no_color, Deps deps);
Cmd Init(const Model& m);
std::pair<Model, Cmd> Update(Model m, const Msg& msg);
std::string View(const Model& m);
std::string viewContent(const Model& m);
void scrollBy(Model& m, int n);
Cmd refreshStatus(const Deps& d);
Cmd checkUpdateNotice(const Deps& d);
Cmd liveTick(Model& m);
struct SpinnerSpec {
  std::vector<std::string> frames;
  std::chrono::nanoseconds interval;
};
SpinnerSpec pulseSpinner(const brand::Renderer* r, bool motion, const Theme& t);
// The spinner made again for the current renderer and motion.
void rebuildSpinner(Model& m);
// The appearance settings read for the first time since the interface opened: with the
// mode on "auto", the mode it opened with is what the terminal's background chose.
// Later readings change nothing.
void noteAppearance(Model& m, const Appearance& a);
// The terminal's answer to the background query ("#rrggbb"): the brand art, and the
// spinner's colours, are drawn over it from then on (the settings screen's look to go
// back to included); art that still waits is drawn again for it off the loop.
Cmd takeBackground(Model& m, const std::string& answer);

// ---- Entry (run.cpp) and the services (services.cpp) ---------------------------------------

void stopAll(Model& m);
void stopService(Model& m);
Cmd beginMockRun(Model& m, const MockStartOpts& o);
Cmd startLocal(Model& m, const LocalStartOpts& o);
Cmd startReceiver(Model& m, const ReceiverStartOpts& o);
void stopLocal(Model& m);
void stopReceiver(Model& m);

// ---- Interaction layer (interact.cpp) -------------------------------------------------------

// Takes the key when it means something to the layer (nullopt: the key goes on).
std::optional<Cmd> handleInteractKeys(Model& m, const termui::KeyMsg& key);
Cmd withUndo(Model& m, const std::string& text, ModelStep undo);
bool toastActive(const Model& m);
std::string confirmBar(const Model& m, int width);
std::string stopMockPrompt(const Model& m);
void confirmStopMock(Model& m);
void confirmStopService(Model& m, bool local);
std::string viewKeyOverlay(const Model& m);
std::string screenTitle(const std::vector<std::string>& header);
std::string viewHelp(const Model& m);
std::string chipRow(const std::vector<std::string>& keys, const ui::Painter& p);

// ---- Command palette (palette.cpp) ----------------------------------------------------------

struct paletteEntry {
  std::string Key, Label, Desc, Cmd, Shortcut;
};
// 0..90, or -1 when the query is not even a subsequence; both texts lower-cased.
int fuzzyScore(std::string_view field, std::string_view query);
std::vector<paletteEntry> paletteEntries(const Model& m);
std::vector<paletteEntry> paletteMatches(const std::vector<paletteEntry>& rows, std::string_view query);
Cmd runPaletteEntry(Model& m, const paletteEntry& e);
Cmd handlePaletteKey(Model& m, const termui::KeyMsg& key);
std::string viewPalette(const Model& m);

// ---- Orvi chat (orvi.cpp, orviface.cpp) ----------------------------------------------------

inline constexpr int kOrviInputLimit = 4000;
// Reply and lookup texts past this many bytes are cut before they reach the history.
inline constexpr std::size_t kOrviReplyBudget = 64 * 1024;
Cmd openOrvi(Model& m);
std::string viewOrvi(const Model& m);
int orviInnerWidth(const Model& m);
int orviHistoryH(const Model& m, int top_lines);
bool orviHasConversation(const Model& m);
std::vector<std::string> orviTop(const Model& m);
std::vector<std::string> orviWelcome(const Model& m, int inner_width, bool full);
std::string orviGreetingName(const Model& m);
std::string orviStatusLine(const Model& m);
std::string centerBlock(const std::string& text, int width);
std::string padCell(const std::string& text, int width);
std::vector<std::string> orviHistoryLines(const Model& m);
std::string renderOrviHistoryPane(const Model& m, int height);
std::string renderOrviInputBar(const Model& m);
int orviMaxScroll(const Model& m);
Cmd handleOrviKeys(Model& m, const termui::KeyMsg& key);
// Handled: the line was a command; cmd is its command.
bool handleOrviCommand(Model& m, const std::vector<std::string>& words, Cmd& cmd);
// The background work of a chat message or a lookup, as jobs the tests can run.
Job orviChatJob(std::function<OrviChatResult(Ctx, const OrviChatRequest&)> fn, OrviChatRequest req,
                std::uint64_t gen = 0);
Job orviInfoJob(std::function<ActionResult(Ctx)> fn, std::uint64_t gen = 0);
Cmd runOrviChat(const Model& m, OrviChatRequest req);
Cmd runOrviInfo(const Model& m, std::function<ActionResult(Ctx)> fn);
Cmd onOrviChatDone(Model& m, const OrviChatResult& r);
// Leaving the chat: a pending answer is dropped when it arrives.
void leaveOrvi(Model& m);
Cmd advanceOrviStream(Model& m);
std::size_t nextWordBoundary(const std::u32string& points, std::size_t pos);
std::string renderOrviFace(int blink, const Theme& t);
std::string renderOrviFaceFallback(int blink, const Theme& t);

// ---- Page shell (shell.cpp) -----------------------------------------------------------------

inline constexpr std::string_view kHeadMarker{"\0head\0", 6};
inline constexpr std::string_view kKeysMarker{"\0keys\0", 6};

struct SplitPage {
  std::vector<std::string> header, body;
  std::string keys;
};
SplitPage splitView(std::string_view page);
struct Layout {
  SplitPage page;
  int window = 0;
};
Layout layout(const Model& m);
int maxScroll(const Model& m);
std::string renderBody(const Model& m);
std::string footerRule(const Model& m, int w, int offset, int largest, int window, int total);
std::string footerLine(const Model& m, int w, const std::string& keys);
std::vector<ui::Key> fitKeys(std::vector<ui::Key> keys, int w);
std::string screenText(const Model& m);
int topPad(int height);

// ---- Keys and menu (keys.cpp, menu.cpp) -----------------------------------------------------

struct menuItem {
  std::string Key, Label, Desc, Section, Shortcut;
  int Col = 0;
};
std::vector<menuItem> menu(const Model& m);
Cmd handleKey(Model& m, const termui::KeyMsg& k);
Cmd handleBoot(Model& m, const std::string& key, const std::vector<std::string>& install_args);
Cmd activateMenu(Model& m);
Cmd startActionBack(Model& m, const std::string& title, int back, Job j);
Cmd startCancellableAction(Model& m, const std::string& title, int back, Job j, contextCancel cancel);
void abandonAction(Model& m);
void cancelLogin(Model& m);
std::atomic<std::uint64_t>& actionCounter();
// The first-run checklist (firstrun.cpp).
std::string suggestedKey(const Model& m);
bool showFirstRun(const Model& m);
std::string firstRunLine(const Model& m, int width);
void markMilestone(Model& m, const std::string& name);
void noteLiveMilestones(Model& m);
// The section hubs: the least form of the hub table.
struct hubItem {
  std::string Key, Label, Desc, Cmd;
};
struct hubDef {
  std::string Key, Title, Sub, Section, Parent;
  std::vector<hubItem> Items;
};
const std::vector<hubDef>& hubTable();
// What a key picks on a numbered item hub: an item's key, "back", or nothing.
struct hubPick {
  std::string key;
  bool quit = false;
};
hubPick hubKeys(Model& m, const std::vector<hubItem>& items, const std::string& key);
std::string renderHub(const Model& m, const std::string& title, const std::string& subtitle,
                      const std::vector<hubItem>& items);
std::string viewConfigHub(const Model& m);
Cmd handleConfigHub(Model& m, const std::string& key);
const hubDef* findHub(std::string_view key);
std::pair<Model, Cmd> openSection(Model m, const std::string& key, bool* opened);
// The section hubs and what their items open (sections.cpp).
std::string viewHubScreen(const Model& m);
Cmd handleHub(Model& m, const std::string& key);
std::pair<Model, Cmd> openSectionScreen(Model m, const std::string& key, bool* handled);
Cmd confirmTeamDecisions(Model& m, int back);
// The sharing switch's work: the fixed "Not in a team" card outside a team, else the
// service with the new setting.
Job shareDecisionsJob(const Deps& d, bool in_team, bool share);
// How an item opens: a form, an action, a cancellable action, a question before one of
// them, the sharing switch, or a question before a hand-off of the terminal.
enum class sectionKind { Form, Action, Cancellable, AskAction, AskCancellable, Decisions, Handoff };
struct sectionItem {
  std::string key;
  sectionKind kind = sectionKind::Form;
  std::string title, prompt, verb, keep;
  // The service the item runs (for a hand-off, the one shown after the child); null
  // for forms and the sharing switch.
  ResultFn (*service)(const Deps&) = nullptr;
};
const sectionItem* findSectionItem(std::string_view key);
// The back view of what an item opens: the current view, or a result's own back view.
int sectionBack(const Model& m);
// The hand-off of the terminal to a child command (handoff.cpp).
struct handoff {
  std::string Prompt, Verb, Title;
  std::function<lib::Result<PreparedChild>()> Cmd;  // absent: nothing to hand over to
  ResultFn After;                                   // shown when the child has ended
  std::string Hint;                                 // on the card of a child that succeeded
};
struct handoffExitedMsg {
  handoff h;
  PreparedChild cmd;
  lib::Error err;  // none for exit status 0; else the start failure or the exit status
  int back = kHome;
};
// Puts up the hand-off's question; its yes hands over, returning to the back view.
void confirmHandoff(Model& m, const handoff& h);
Cmd handOver(Model& m, const handoff& h, int back);
Cmd handoffExited(Model& m, const handoffExitedMsg& msg);
// The card of an ended hand-off, off the loop: outcome, follow-up and exit merged.
ActionResult handoffCard(const Deps& d, const handoffExitedMsg& msg);
ActionResult mergeHandoff(const handoff& h, const std::optional<ActionResult>& outcome, ActionResult base,
                          const lib::Error& run_err);
// The section forms (sectionforms.cpp): opens the form a section hub item names
// ("guardcheck", "init", "zxmvalidate", ...), returning to `back` when it closes; false,
// with the model untouched, when the key names no section form.
bool openSectionItemForm(Model& m, const std::string& key, int back);
// Whether a form kind is one of the section forms (their breadcrumbs follow the hub).
bool isSectionForm(std::string_view kind);

// ---- Runners (runners.cpp) ------------------------------------------------------------------

Job runActionResult(ResultFn fn);
Job runAction(const std::string& title, std::function<lib::Error(Ctx)> fn);
std::pair<Job, contextCancel> runCancellableResult(const std::string& title, ResultFn fn);
// The options runs (install, sync, record, ...): cancellable; a cancelled run that did
// not succeed reports "<title> stopped.".
template <class Opts>
std::pair<Job, contextCancel> runOptsAction(const std::string& title, const OptsFn<Opts>& fn, const Opts& opts) {
  if (!fn) {
    ActionResult r;
    r.Title = title;
    r.ErrText = title + " is not available";
    return {Job([r] { return Msg(actionDoneMsg{r, 0}); }), {}};
  }
  auto src = std::make_shared<std::stop_source>();
  Job c([fn, opts, title, src]() -> Msg {
    ActionResult r = fn(src->get_token(), opts, LineFn{});
    if (r.Title.empty()) r.Title = title;
    if (src->stop_requested() && !r.OK) {
      ActionResult stopped;
      stopped.Title = title;
      stopped.OK = true;
      stopped.Body = title + " stopped.";
      r = std::move(stopped);
    }
    return actionDoneMsg{std::move(r), 0};
  });
  return {std::move(c), [src] { src->request_stop(); }};
}
std::pair<Job, contextCancel> startLogin(const Deps& d, const LoginOpts& o, std::uint64_t gen);
std::pair<Job, contextCancel> startMock(const Model& m, const MockStartOpts& o);
std::pair<Job, contextCancel> startLocalService(const Model& m, const LocalStartOpts& o);
std::pair<Job, contextCancel> startReceiverService(const Model& m, const ReceiverStartOpts& o);
Job loadScenarios(const Deps& d);
bool isCancelErr(const lib::Error& e);
Job stampAction(std::uint64_t seq, Job j);
// The calling thread's slot behind RunningActionSeq (transfer.h); stampAction sets it.
std::uint64_t& runningActionSlot();

// ---- Fetched screens (screens.cpp, lists.cpp) ------------------------------------------------

Cmd openUsage(Model& m);
Cmd openDoctor(Model& m);
Cmd openList(Model& m, const std::string& kind);
Cmd fetchScreen(Model& m, const std::string& title, ResultFn fetch);
// The fetch functions: options read now, the service record kept as it is now.
ResultFn usageFetch(const Model& m);
ResultFn doctorFetch(const Model& m);
// Removes one row, then fetches its list again (the refetch names the removed row in
// its hint).
ResultFn removeFetch(std::shared_ptr<const Deps> deps, const std::string& kind, const std::string& id, bool revoke,
                     const std::string& name);
Cmd reloadScreen(Model& m);
Cmd pickOrg(Model& m);
// The keys of a fetched screen; nullopt when the key is not taken.
std::optional<Cmd> handleScreenKeys(Model& m, const termui::KeyMsg& key);
std::optional<Cmd> handleListKeys(Model& m, const termui::KeyMsg& key, const ListData& list);
std::vector<int> visibleRows(const screenState& s, const ListData& list);
void confirmRemove(Model& m, bool revoke, const ListRow& row);
void followCursor(Model& m, int visible);
std::vector<std::string> listLines(const Model& m, const ListData& list);
std::vector<std::string> listDetail(const ListRow& row, int width, const ui::Painter& p);
// Platform text made safe for the terminal: control characters out, secrets masked.
ActionResult cleanResult(ActionResult r);

// ---- Settings screen (settings.cpp) ---------------------------------------------------------

void openSettings(Model& m);
Cmd handleSettingsKeys(Model& m, const std::string& key);
void cycleSetting(Model& m, int step);
void applySettings(Model& m);
void revertSettings(Model& m);
std::string viewSettings(const Model& m);
std::string firstClause(std::string_view text);
std::string swatches(const Model& m, const theme::Palette& p);

// ---- Views (views.cpp, card.cpp, chrome.cpp) ------------------------------------------------

std::string viewLogin(const Model& m);
std::string viewAction(const Model& m);
std::string viewPending(const Model& m, const std::string& title);

// ---- Mock data area (mockhub.cpp, live.cpp) -------------------------------------------------
}  // namespace tui
namespace telemetry {
struct Series;
struct MockSnapshot;
struct Request;
struct Export;
}  // namespace telemetry
namespace tui {

struct verbItem;
std::vector<verbItem> mockHubItems(const Model& m);
// The picker in mode "start", "record" or "browse", with a fresh scenario load.
Cmd openPicker(Model& m, const std::string& mode);
Cmd activateMockHub(Model& m);
Cmd handleMockKeys(Model& m, const std::string& k);
Cmd handleMockRunKeys(Model& m, const std::string& k);
std::string viewMock(const Model& m);
std::string viewMockHubScreen(const Model& m);
std::string viewMockPickScreen(const Model& m);
std::string viewMockRunScreen(const Model& m);
// One chart block: label, value with sparkline, and with `with_range` the range line.
std::vector<std::string> seriesBlock(const Model& m, const telemetry::Series& s, int w, bool with_range,
                                     const ui::PaintFn& color);
// Clients, events and phase on one line when they fit in w, else on three.
std::string mockCounters(const Model& m, int w, const telemetry::MockSnapshot& s);
std::vector<std::string> mockSwitchList(const Model& m, int w, const telemetry::MockSnapshot& s);

// ---- Update and explain screens (update.cpp, explain.cpp) -----------------------------------

// One action row of the update screen.
struct updateChoice {
  std::string Key, Label, Desc, Verb, Cmd;
};
// A check found a newer release (and did not fail).
bool updateNewer(const Model& m);
// The rows in force for the last answer: chosen afresh at every key and frame.
const std::vector<updateChoice>& updateChoices(const Model& m);
// The check, the install ("apply" or "force") and the roll back as jobs; the install and
// the roll back count as tracked work.
Job updateCheckJob(const Deps& d);
Job updateApplyJob(const Model& m, const std::string& key);
Job updateRollbackJob(const Deps& d);
Cmd openUpdate(Model& m);
Cmd handleUpdateKeys(Model& m, const std::string& k);
Cmd activateUpdateChoice(Model& m, const std::string& key);
std::vector<std::string> updateAnswerLines(const Model& m);
std::string updateHints(const Model& m);
std::string viewUpdate(const Model& m);

Cmd openExplainHub(Model& m);
// The reader beside the list (wide) or in its place (narrow): decided by the width at
// every key and frame.
bool explainWide(const Model& m);
int explainTopic(const Model& m);
int explainRows(const Model& m);
std::vector<std::string> topicLines(const Model& m, const ExplainTopic& topic, int width);
std::vector<std::string> explainReadLines(const Model& m);
int explainMaxOff(const Model& m);
// The run of example `digit` (1-9) of the highlighted topic; empty when there is none
// to run.
Job exampleJob(const Model& m, int digit);
Cmd handleExplainHub(Model& m, const std::string& k);
std::string viewExplainHub(const Model& m);

// ---- Connect-an-app screen (connect.cpp) ----------------------------------------------------

struct connectURLs {
  std::string ws, sse, udp;
  bool live = false;  // a stream runs; else the URLs are the configured defaults
};
connectURLs connectEndpoints(const Model& m);
std::vector<Snippet> connectSnippets(const Model& m);
Cmd handleConnectKeys(Model& m, const std::string& k);
std::string viewConnect(const Model& m);
std::string renderResultCard(const Model& m, const ActionResult& r);
ActionResult pausedResult(const Model& m, const std::string& title);
std::vector<ui::Key> errorActions(const Model& m, const ActionResult& r);
std::optional<std::string> gotoLabel(const Model& m, const std::string& key);
std::string resultHeart(const Model& m);
std::string resultKeys(const Model& m, const ActionResult& r);
std::string pageHeader(const Model& m, const std::string& title, const std::string& subtitle);
std::vector<std::string> crumbsFor(const Model& m, const std::string& title);
std::string sectionFor(const Model& m, const std::string& title);
std::string contextRight(const Model& m);
std::vector<std::string> trayServices(const Model& m);
std::string portOf(std::string_view address);
std::string keysLine(std::string_view hints);

// Text helpers shared by the screens.
std::string renderFittedCard(int avail, const std::vector<std::string>& plain, const std::string& content,
                             const termui::Style& style);
int longestLineWidth(const std::vector<std::string>& texts);
std::string orDefault(const std::string& s, const std::string& fallback);
std::string wrapText(std::string_view s, int width);
std::vector<std::string> splitNonEmpty(std::string_view s);
std::vector<std::string> wrapWords(std::string_view s, int width);
std::string truncateRunes(std::string_view s, int width);

// ---- Home and lockup (home.cpp, logo.cpp) ---------------------------------------------------

std::string viewHome(const Model& m);
LockupSize homeLockupSize(const Model& m);
std::vector<std::string> homeLockupText(const Model& m, LockupSize size);
std::string nextLine(const Model& m, int room);
termui::Style keyStyle(const Model& m);
void moveColumn(Model& m, int delta);
// How many title lines fit beside the wordmark of a brand lockup of this size (0 for
// the text form, which has no such limit).
int lockupTitleRoom(LockupSize s);
std::string renderLockup(const Model& m, LockupSize size, bool show_titles, const std::vector<std::string>& titles,
                         double ecg, double orb, double word, double glow);
// The pictures of a lockup: the ECG trace alone while ecg is above 0, else the orb and the
// wordmark (each blank while its progress is 0).
struct LockupArtArgs {
  LockupSize size = LockupSize::None;
  double ecg = 0, orb = 0, word = 0, glow = 0;
};
struct LockupArt {
  std::vector<std::string> ecg, orb, word;
};
// The pictures drawn by the renderer (and so kept in its cache), or with `blank` lines of
// spaces of the same size.
LockupArt drawLockupArt(brand::Renderer& r, const LockupArtArgs& a, bool blank);
// While the art waits (Look::artWait), the work that draws the pictures of `a` off the
// loop and ends in the artDrawnMsg of a new generation; none when the art does not wait
// (and the wait ends when there is nothing to draw).
Job artJob(Model& m, const LockupArtArgs& a);
// What the home lockup shows now: its size, the splash's frame and the heartbeat's glow.
LockupArtArgs homeLockupArt(const Model& m);

// ---- Screen helpers (helpers.cpp) -----------------------------------------------------------

// The lines joined with "\n".
std::string joinLines(const std::vector<std::string>& lines);
// ASCII upper case (labels and headings).
std::string upper(std::string_view s);

struct verbItem {
  std::string Key, Label, Desc, Shortcut;
};
struct menuRow {
  std::string Label, Desc;
};
std::vector<std::string> verbList(const Model& m, const std::vector<verbItem>& items, int cursor, int width);
std::vector<std::string> menuLines(const Model& m, const std::vector<menuRow>& rows, int selected, bool numbered);
std::string styleTruncate(std::string_view s, int width, bool focused, const ui::Painter& p);
std::string spaceBetween(std::string_view left, std::string_view right, int width);
std::vector<std::string> sideBySide(int col_width, int gap, const std::vector<std::vector<std::string>>& blocks);
std::string kv(const Theme& t, std::string_view label, std::string_view value);
std::string thousands(std::int64_t n);
std::string uptime(std::chrono::nanoseconds d);
std::string num(double x);
std::string durMS(std::chrono::nanoseconds d);
std::string humanBytes(std::int64_t n);
std::string tildePath(std::string_view path);
// Copies text to the clipboard and gives the notice to show. A secret is never shown:
// when every way to copy fails, the notice carries its mask instead of the text.
std::string copyText(const Model& m, const std::string& text, const std::string& what, bool secret = false);
lib::Error openURL(const std::string& url);
// "1" turns the clipboard and the opener off (tests); fixed when the program is linked.
bool noSideEffects();
// One "•" per character, at most 12.
std::string mask(std::string_view secret);
// The painted text on the selection background when band is set (focused rows).
std::string onBand(const Model& m, bool band, const std::string& painted);

// The seams copyText and openURL reach the system through; tests replace them.
struct SystemSeams {
  std::function<lib::Error(std::string_view)> clipboard;
  std::function<lib::Error(std::string_view)> write_raw;
  std::function<lib::Error(std::string_view)> open_url;
  std::function<bool()> in_tmux;
};
SystemSeams& Seams();

// ---- Install hub (installhub.cpp) -----------------------------------------------------------

struct installTarget {
  std::string Label, Desc;
  std::vector<std::string> Args;  // the install command's words
};
// The six targets of "Add packages", in their numbered order.
const std::vector<installTarget>& addPackageTargets();
// The hub's verbs: the lock file's three only when the project has one.
std::vector<verbItem> installVerbs(const Model& m);
Cmd handleInstallKeys(Model& m, const std::string& k);
std::string viewInstallHub(const Model& m);

// ---- Local platform and receiver screens (servicehubs.cpp, servicelive.cpp) -----------------

// What a key does on a verb list: the picked row's key (empty: none) or leaving the hub.
struct verbPick {
  std::string key;
  bool leave = false;
};
// Moves `cursor` in place; "b", "j" and "k" are never shortcuts.
verbPick handleVerbHub(const std::vector<verbItem>& rows, int& cursor, const std::string& key);
// Leaves hub view `hub` for its recorded return (when it belongs to this hub), else home.
void leaveHub(Model& m, int hub);
// The cursor every hub list shares: kept while its owner is on screen, else row 0.
int hubCursor(const Model& m, int n);
void claimHubCursor(Model& m, int n);
int hubLen(const Model& m);
void openLocalHub(Model& m);
void openReceiverHub(Model& m);
std::vector<verbItem> localHubItems(const Model& m);
std::vector<verbItem> receiverHubItems(const Model& m);
std::string renderVerbHub(const Model& m, const std::string& title, const std::string& state,
                          const std::vector<verbItem>& rows);
Cmd handleServiceKeys(Model& m, const std::string& key);
std::string viewLocalHub(const Model& m);
std::string viewReceiverHub(const Model& m);
std::string viewLocalRun(const Model& m);
std::string viewReceiverRun(const Model& m);
// The live views of a running service and their keys (servicelive.cpp).
Cmd handleServiceRunKeys(Model& m, const std::string& key);
std::string viewLocalLive(const Model& m);
std::string viewReceiverLive(const Model& m);
std::vector<std::string> requestRows(const Model& m, const std::vector<telemetry::Request>& recent, int w);
std::vector<std::string> exportRows(const Model& m, const std::vector<telemetry::Export>& recent, int w);

}  // namespace tui
