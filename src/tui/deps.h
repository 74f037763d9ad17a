// The service record of the full-screen interface and the value records that cross it.
// The interface reaches the rest of the program only through `Deps`: a struct of
// function fields that the glue fills before `Run`. Every field may be empty; the
// interface then shows that field's fallback and never fails.
//
// Contexts are stop tokens: a cancellable call gets one whose source the interface
// keeps; a call with a time limit gets one that a timer stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error.h"
#include "termui/termui.h"
#include "ui/blocks.h"
#include "ui/chrome.h"
#include "ui/table.h"

namespace telemetry {
class MockControl;
class LocalWatch;
class ReceiverWatch;
}  // namespace telemetry

namespace tui {

using Ctx = std::stop_token;
// A progress line of a running action.
using LineFn = std::function<void(const std::string&)>;
using Duration = std::chrono::nanoseconds;

// ---- Results ----------------------------------------------------------------------------

struct ListRow {
  std::vector<std::string> Cells;  // one per column
  std::string ID;                  // what "y" copies and the removal acts on
  std::string Title;
  std::string Sub;
  std::vector<ui::Row> Fields;  // the detail pane
};

struct ListData {
  std::string Noun;  // "No " + Noun + "s" for an empty list without Empty
  std::string Title;
  std::string Org;
  std::vector<ui::Column> Columns;
  std::vector<ListRow> Rows;
  std::string Empty;
};

// The outcome of one action: the result card.
struct ActionResult {
  // Each member has its initialiser, so that a result names only what it sets.
  std::string Title{};
  std::string Body{};
  bool OK = false;
  std::string ErrText{};  // set: an error card with this headline
  std::string Code{};
  std::string Hint{};
  ui::Doc Doc{};
  std::vector<ui::Key> Actions{};
  std::string Goto{};  // a screen key for "g"
  std::string Copy{};  // what "y" copies
  std::string Data{};  // the result as JSON
  std::optional<ListData> List{};
  std::string Log{};  // the command's captured output
};

// ---- Option records -----------------------------------------------------------------------

// Hands the terminal to fn (a password prompt) and takes it back.
using TerminalReleaseFn = std::function<lib::Error(const std::function<lib::Error()>& fn)>;

struct InstallOpts {
  std::vector<std::string> Args;
  std::string Version, Channel, Platform, Variant, Project, CacheDir;
};
struct SyncOpts {
  std::string Project;
};
struct MockStartOpts {
  std::string Scenario, Vendor;
  bool Web = false;
  std::string Host;
  std::int64_t Port = 0;
  std::string Duration, Rate;
  std::int64_t Seed = 0;
  std::string Out;
  std::int64_t WebPort = 0;
};
struct LocalStartOpts {
  std::string Host;
  std::int64_t Port = 0;
  bool HTTPS = false;
  bool Web = false;
  std::int64_t WebPort = 0;
  std::int64_t HTTPSPort = 0;
  std::string Domain, APIKey, HMACSecret, DataDir;
  TerminalReleaseFn WithTerminalReleased;
};
struct ReceiverStartOpts {
  std::string Host;
  std::int64_t Port = 0;
  std::string Format, Token, Out;
  bool Gzip = false;
};
struct DoctorOpts {
  std::string Host;
  std::int64_t Port = 0;
  std::string Project;
  bool Online = false;
};
struct UsageOpts {
  std::string Period, Org;
};
struct LoginOpts {
  bool NoBrowser = false;
  std::string AuthURL, ClientID;
};
struct LogoutOpts {
  bool Revoke = false;
};
struct UpdateOpts {
  bool Force = false;
};
struct OrviOpts {
  std::string Persona, Mode, Model, Session;
};
struct RecordOpts {
  std::string Scenario, Duration, Out;
  std::int64_t Seed = 0;
  std::string Rate, Vendor;
};
struct ReplayOpts {
  std::string In, Speed;
  bool Loop = false;
  std::string Host;
  std::int64_t Port = 0;
};
struct CleanupOpts {
  bool RemoveCerts = false;
  TerminalReleaseFn WithTerminalReleased;
};
struct RuntimeInstallOpts {
  std::string From, Project;
};
struct RuntimeUpgradeOpts {
  std::string Project, Platform;
};
struct GuardAllowOpts {
  std::string Rule;
  Duration For{};
  std::string Repo, Branch, Path, Note;
};
struct GuardInstallOpts {
  std::string Host, Intent;
  bool Project = false;
  bool Write = false;
};
struct FeedbackOpts {
  std::string Verdict, Reason, Task, Decision, Ref, Session;
  std::int64_t Issue = 0, PR = 0;
};
struct ZXMOpts {
  std::string Command, App, Org, Tenant, File, Platform;
  bool PhoneOnly = false, Force = false, TakeOver = false;
  std::int64_t FromVersion = 0, Version = 0;
};

// The values every form starts from: the commands' own defaults with the settings
// applied.
// The mock settings of the project (its `mock` section): the mock commands take them
// where no flag is given. Empty and 0 mean not set.
struct MockSettings {
  std::string Host, Scenario, Vendor;
  std::int64_t Port = 0;
};

struct Defaults {
  // What the mock commands fall back to without a flag; Mock, Record and Replay below
  // already hold these values where the project sets them.
  MockSettings ProjectMock;
  InstallOpts Install;
  SyncOpts Sync;
  MockStartOpts Mock;
  LocalStartOpts Local;
  ReceiverStartOpts Receiver;
  DoctorOpts Doctor;
  UsageOpts Usage;
  LoginOpts Login;
  LogoutOpts Logout;
  UpdateOpts Update;
  OrviOpts Orvi;
  RecordOpts Record;
  ReplayOpts Replay;
  CleanupOpts Cleanup;
  RuntimeInstallOpts RuntimeInstall;
  RuntimeUpgradeOpts RuntimeUpgrade;
};

struct LoginCallbacks {
  std::function<void(const std::string& url, const std::string& code)> OnDeviceCode;
  std::function<void()> OnPoll;
  std::function<void()> OnSuccess;
};

// ---- Status, overview and services --------------------------------------------------------

struct Status {
  bool LoggedIn = false;
  bool SessionEnded = false;
  std::string Email, Org, OrgName, Plan, Version, Commit;
};

struct NextStep {
  std::string Key, Label, Reason;
};

struct PackageState {
  std::string Name, Version;
  std::string Level;  // "ok", "warn" or "error"
  std::string Note;
  int Missing = 0;
};

struct Overview {
  std::string Project;
  bool Lockfile = false;
  std::vector<PackageState> Packages;
  int Scenarios = 0;
  std::string MockAddr;
  bool MockBusy = false;
  int Problems = 0;
  int Warnings = 0;
  NextStep Next;
  std::set<std::string> Milestones;
};

struct MockInfo {
  std::string Scenario, Vendor, Duration, WebSocketURL, SSEURL, UDPURL, DashboardURL;
  std::shared_ptr<telemetry::MockControl> Live;
};
struct LocalInfo {
  std::string Address, HTTPSURL, APIKey, WebURL;
  std::string TrustWarning;  // empty when the local CA is trusted
  std::shared_ptr<telemetry::LocalWatch> Watch;
};
struct ReceiverInfo {
  std::string Endpoint, Token, Format, Out;
  bool Gzip = false;
  std::shared_ptr<telemetry::ReceiverWatch> Watch;
};

struct UpdateInfo {
  std::string Current, Latest;
  bool Available = false;
  std::string NotesURL, Body, ErrText;
};
struct UpdateNotice {
  std::string Current, Latest;
  bool Available = false;
  // A release manifest was read, so "nothing newer" is an answer; without one (checks
  // turned off, no network) the notice tells nothing and what is known stays.
  bool Known = false;
};

struct Choice {
  std::string Value, Help;
};
struct Snippet {
  std::string Lang;
  std::vector<std::string> Code;
};
struct ScenarioInfo {
  std::string Name, Description;
};
struct ExplainExample {
  std::string Cmd;
  std::string Comment;
};
struct ExplainTopic {
  std::string Key;
  std::string Summary;
  std::string Title;
  ui::Doc Body;
  std::vector<ExplainExample> Examples;
  std::vector<std::string> Related;
};

struct OrviChatRequest {
  std::string Message, Persona, SessionID, Mode, Model, APIKey, SigningSecret;
};
struct OrviChatResult {
  std::string Reply, SessionID, Persona, Meta, ErrText;
  bool Info = false, BadCredential = false;
};

struct Appearance {
  std::string Theme, Mode, Motion, ThemeFrom, ModeFrom, MotionFrom, Override, UserPath;
};

struct Transfer {
  std::string Package, Artifact;
  std::int64_t Done = 0, Total = 0;
};

struct MockEndpointURLs {
  std::string WS, SSE, UDP;
};

// A child process made ready for a hand-over of the terminal.
using PreparedChild = termui::ExecSpec;

// ---- The record ----------------------------------------------------------------------------

template <class Opts>
using OptsFn = std::function<ActionResult(Ctx, const Opts&, const LineFn&)>;
using ResultFn = std::function<ActionResult(Ctx)>;

struct Deps {
  // Identity and status.
  std::string Version;
  std::string Commit;
  std::function<tui::Status()> Status;
  std::function<tui::Overview()> Overview;
  std::function<bool(Ctx)> RefreshClaims;
  std::function<tui::Defaults()> Defaults;  // loop
  // Account and flows with options.
  std::function<lib::Error(Ctx, const LoginOpts&, const LoginCallbacks&)> Login;
  std::function<lib::Error(Ctx, const LogoutOpts&)> Logout;
  std::function<ActionResult(Ctx, const DoctorOpts&)> Doctor;
  OptsFn<InstallOpts> Install;
  OptsFn<SyncOpts> Sync;
  OptsFn<RecordOpts> Record;
  OptsFn<ReplayOpts> Replay;
  OptsFn<CleanupOpts> LocalCleanup;
  OptsFn<RuntimeInstallOpts> RuntimeInstall;
  OptsFn<RuntimeUpgradeOpts> RuntimeUpgrade;
  // Fetched cards and update.
  ResultFn AuthStatus;
  ResultFn OrviPersonas;
  ResultFn OrviVersion;
  ResultFn ConfigPath;
  ResultFn Whoami;
  std::function<ActionResult(Ctx, const UsageOpts&)> Usage;
  ResultFn Env;
  std::function<UpdateInfo(Ctx)> UpdateCheck;
  OptsFn<UpdateOpts> UpdateApply;
  ResultFn UpdateRollback;
  ResultFn ConfigShow;
  // Appearance, first run and the mock stream.
  std::function<tui::Appearance()> Appearance;                                  // loop
  // Writes the appearance's non-empty Theme, Mode and Motion to the user settings; an
  // empty one keeps what the file has. Returns the path written.
  std::function<lib::Result<std::string>(const tui::Appearance&)> SaveAppearance;  // loop
  std::function<void(const std::string& milestone)> MarkMilestone;             // loop
  std::function<lib::Result<std::vector<ScenarioInfo>>()> ListScenarios;
  std::function<lib::Error(Ctx, const MockStartOpts&, const std::function<void(const MockInfo&)>&)> StartMock;
  std::function<MockEndpointURLs(const std::string& address)> MockEndpoints;       // loop
  std::function<std::vector<Snippet>(const std::string& ws_url)> ConnectSnippets;  // loop
  // Orvi chat and local services.
  std::function<OrviChatResult(Ctx, const OrviChatRequest&)> OrviChat;
  std::function<bool()> OrviHasCredential;  // loop
  std::function<lib::Result<std::string>(const std::string& key, const std::string& secret)> OrviSaveCredential;
  std::function<lib::Error()> OrviForgetCredential;  // loop
  std::function<lib::Error(Ctx, const LocalStartOpts&, const std::function<void(const LocalInfo&)>&)> StartLocal;
  std::function<lib::Error(Ctx, const ReceiverStartOpts&, const std::function<void(const ReceiverInfo&)>&)>
      StartReceiver;
  // Cards, explain and platform lists.
  ResultFn ShowVersion;
  ResultFn RuntimeCurrent;
  std::function<std::vector<ExplainTopic>()> ListExplain;  // loop
  std::function<ActionResult(Ctx, const std::string& line)> RunExample;
  std::function<void(const std::string& org_id)> SwitchOrg;  // loop
  std::function<ActionResult(Ctx, const std::string& topic)> Explain;
  ResultFn OrgList;
  ResultFn ProjectList;
  ResultFn APIKeyList;
  std::function<ActionResult(Ctx, const std::string& kind, const std::string& id, bool revoke)> PlatformRemove;
  ResultFn MCPInfo;
  // Agent telemetry, guard and team sections.
  std::function<lib::Result<PreparedChild>(const std::vector<std::string>& flags)> VelmoraSetupCmd;  // loop
  ResultFn VelmoraSetupCheck;
  ResultFn TelemetryStatus;
  std::function<lib::Result<PreparedChild>()> TelemetryOnCmd;  // loop
  ResultFn TelemetryOff;
  ResultFn GuardStatus;
  std::function<ActionResult(Ctx, Duration since)> GuardReport;
  ResultFn GuardRules;
  std::function<ActionResult(Ctx, const std::string& line)> GuardCheck;
  std::function<ActionResult(Ctx, const GuardAllowOpts&)> GuardAllow;
  std::function<ActionResult(Ctx, const std::string& pack, bool to_repo)> GuardAddPack;
  std::function<ActionResult(Ctx, const std::string& rules_file)> GuardInit;
  std::function<ActionResult(Ctx, const GuardInstallOpts&)> GuardInstall;
  ResultFn GuardSetup;
  ResultFn GuardSync;
  ResultFn TeamStatus;
  ResultFn TeamRules;
  std::function<ActionResult(Ctx, const std::string& org, const std::string& api_base)> TeamJoin;
  ResultFn TeamLeave;
  std::function<ActionResult(Ctx, bool share)> TeamDecisions;
  std::function<ActionResult(Ctx, const FeedbackOpts&)> Feedback;
  ResultFn VelmoraDashboard;
  std::function<std::optional<ActionResult>(const PreparedChild&)> HandoffOutcome;
  std::function<std::vector<Choice>()> GuardPacks;             // loop
  std::function<std::vector<std::string>()> GuardRuleIDs;      // loop
  std::function<std::vector<Choice>()> FeedbackReasons;        // loop
  std::function<std::pair<bool, bool>()> TeamState;            // loop: in a team, sharing
  std::function<ActionResult(const std::string& scenario)> DescribeScenario;  // loop
  std::function<ActionResult(Ctx, const ZXMOpts&)> ZXM;
  std::function<ActionResult(Ctx, const std::string& folder, bool force)> Init;
  ResultFn AuthRefresh;
  std::function<ActionResult(Ctx, const std::string& id)> OrviPersonaShow;
  std::function<ActionResult(Ctx, const std::string& id)> OrviSessionShow;
  ResultFn VaelaStatus;
  std::function<ActionResult(Ctx, const std::string& host, bool connect, bool write)> VaelaConnect;
  ResultFn VaelaReport;
  // Shell services.
  std::function<lib::Error(const std::string& url)> OpenBrowser;
  bool NoBrowser = false;
  std::function<UpdateNotice()> CheckUpdateNotice;
  std::function<void(const std::string& title, const std::string& body)> NotifyDesktop;  // loop
  TerminalReleaseFn WithTerminalReleased;  // set by Run
};

// Opens the interface and blocks until the person leaves it and the exit waits are
// over. `no_color` is the --no-color switch; the boot action and its install arguments
// open a screen at start ("" for none). Errors read "tui: <cause>".
lib::Error Run(bool no_color, const std::string& boot, const std::vector<std::string>& install_args, Deps deps);

}  // namespace tui
