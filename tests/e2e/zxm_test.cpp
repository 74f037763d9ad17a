// The schema commands through the program, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "lib/testutil.h"

namespace {

namespace fs = std::filesystem;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using ::testing::HasSubstr;

// Drives the zxm commands as a child process against a fake platform and checks exit codes,
// messages, the schema file on disk and the requests that were sent. A typical test signs in,
// writes zxm-schema.yaml, queues the answers the command will ask for, runs it and reads the
// result. Queued answers are used up in order, so each run that reaches the platform needs its own
// set, starting with the tenant list unless a CI key or the catalog makes that search needless.
// Sign-in state lives in the temporary home and carries over between the runs of one test.
httpc::testing::Answer ZXMReply(int status, std::string body) { return httpc::testing::Reply(status, std::move(body)); }

// One output "focus" (selectable, on by default, band/raw and state/score, needs
// motion.steps, full on iOS without a wearable) and the input motion.steps everywhere.
const char* kZXMCatalog =
    R"({"data":{"schema":"zxm-schema/1","engine":"e1","inputs":[{"key":"motion.steps",)"
    R"("on_device":["android","ios","macos","windows","linux"]}],"outputs":[{"name":"focus","selectable":true,)"
    R"("default_on":true,"granularities":["band","raw"],"forms":["state","score"],)"
    R"("requires":[{"any_of":["motion.steps"],"min":1}],"platforms":{"ios":{"without_wearable":{"availability":"full"}}}}]}})";

// The schema file most tests start from. It is also, byte for byte, what init must generate from
// kZXMCatalog below its header comment: of the two forms only state, and band rather than raw.
const char* kZXMFile =
    "schema: zxm-schema/1\nmode: A\npurpose: adaptation\ninputs:\n  motion: [steps]\noutputs:\n  focus:\n"
    "    forms: [state]\n    granularity: band\nretention: latest_only\naccel_placement: pocket\n";
// The same schema as kZXMFile but with no outputs, so comparing the two gives exactly one change,
// the added output focus.
const char* kZXMLiveDoc =
    R"({"schema":"zxm-schema/1","mode":"A","purpose":"adaptation","inputs":{"motion":["steps"]},"outputs":{},)"
    R"("retention":"latest_only","accel_placement":"pocket"})";

// The take-over question gets the answer; the program sees a terminal of type xterm.
e2e::Result ZXMAtTerminal(const fs::path& home, const fs::path& cwd, const std::vector<std::string>& args,
                          std::map<std::string, std::string> extra, const std::string& answer) {
  // emplace leaves an existing TERM alone, so a caller can still choose another terminal type.
  extra.emplace("TERM", "xterm");
  return e2e::RunAtTerminal(home, cwd, args, extra, answer);
}

// Each test gets its own home, working directory and fake platform. The members build on one
// another in declaration order: tmp, then home, then work.
class ZXM : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Symbolic links in the temporary path are resolved here, because a test compares the path the
  // program reports with one built from work.
  fs::path home = fs::canonical(tmp.path());
  fs::path work = home / "work";
  FakePlatform fake;

  void SetUp() override { fs::create_directories(work); }

  // Runs one command in work with the platform address set to the fake and the keyring turned off.
  // Entries in extra are applied last and so replace these defaults.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    e2e::Options o;
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = work;
    return e2e::Run(home, args, o);
  }
  // Stores a login in home that later Run calls use. The token's org_id, org_1, is why the tenant
  // list is scripted under that organisation. A failed assert ends only this helper, although the
  // test is still marked as failed.
  void SignIn() {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    std::string token = MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"org_1","iat":)" + std::to_string(now) + "}");
    auto r = Run({"login", "--ci-token", token});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // Queues a single answer with one tenant, ten_1. The command looks its tenant up anew in each
  // run, so call this before each run that needs it.
  void OneTenant() {
    fake.Script("GET", "/platform/v1/orgs/org_1/tenants", ZXMReply(200, R"({"data":[{"tenant_id":"ten_1"}]})"));
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(work / name) << text; }
  std::string Read(const std::string& name) { return lib::testing::ReadText((work / name).string()); }
  std::size_t PlatformCalls() {
    std::size_t n = 0;
    for (const auto& r : fake.Requests()) n += r.path.starts_with("/platform/") ? 1 : 0;
    return n;
  }
  static lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
};

TEST_F(ZXM, FileAndAppAreCheckedBeforeAnyRequest) {
  // There is no SignIn in this test: a missing file, a missing app and a malformed file have to be
  // reported without a login and without a request.
  auto missing = Run({"zxm", "validate"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("KQ-ZXM-001"));
  EXPECT_THAT(missing.err, HasSubstr("zxm-schema.yaml does not exist"));
  EXPECT_THAT(missing.err, HasSubstr("tessarin zxm init"));

  Write("zxm-schema.yaml", kZXMFile);
  // The file is now valid, but neither a flag nor the environment names an app. With --json the
  // error goes to stdout as an object.
  auto no_app = Run({"zxm", "validate", "--json"});
  EXPECT_EQ(no_app.exit_code, 1);
  auto v = JSON(no_app.out);
  EXPECT_EQ(v["error_code"], "KQ-ZXM-003");
  EXPECT_EQ(v["message"], "No app given.");

  // Valid YAML, but a list at the top level instead of a mapping.
  Write("zxm-schema.yaml", "- a list\n");
  auto bad = Run({"zxm", "diff", "--app", "app_1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("KQ-ZXM-002"));
  EXPECT_THAT(bad.err, HasSubstr("the file must be a mapping of schema keys"));
  // Checked once at the end, for all three runs together.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ZXM, InitWritesTheStarterThenLeavesTheFileAloneUnlessForced) {
  SignIn();
  // Three sets of answers for four runs: the first init and the two forced ones ask the platform,
  // while the run that finds the file in place must not.
  for (int i = 0; i < 3; ++i) {
    OneTenant();
    // An answer without a latest version means that nothing is published, so init builds a starter
    // from the app's os and the catalog.
    fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, R"({"data":{"app_id":"app_1"}})"));
    fake.Script("GET", "/platform/v1/apps/app_1", ZXMReply(200, R"({"data":{"app_id":"app_1","os":"ios"}})"));
    fake.Script("GET", "/platform/v1/zxm/output-catalog", ZXMReply(200, kZXMCatalog));
  }
  auto r = Run({"zxm", "init", "--app", "app_1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["app_id"], "app_1");
  EXPECT_EQ(v["source"], "starter");
  EXPECT_EQ(v["written"], true);
  // A starter matches no published version, so the key is left out altogether.
  EXPECT_FALSE(v.contains("version"));
  // The whole file is compared, header comment included, so a change to its wording or to the
  // generated YAML has to be made here too.
  const std::string want =
      "# ZXM Schema: the inputs and outputs this app's Zentrix Model is built from.\n"
      "# App app_1, not published yet. Publish it with: tessarin zxm publish\n"
      "# Outputs and their availability: tessarin zxm catalog\n#\n" + std::string(kZXMFile);
  EXPECT_EQ(Read("zxm-schema.yaml"), want);
  struct stat st{};
  ASSERT_EQ(::stat((work / "zxm-schema.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::size_t before = fake.Requests().size();
  auto again = Run({"zxm", "init", "--app", "app_1", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto a = JSON(again.out);
  EXPECT_EQ(a["source"], "existing");
  EXPECT_EQ(a["written"], false);
  // The count is unchanged, so the existing file was recognised before anything was sent.
  EXPECT_EQ(fake.Requests().size(), before);

  Write("zxm-schema.yaml", "schema: old\n");
  auto forced = Run({"zxm", "init", "--app", "app_1", "--force", "--json"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(JSON(forced.out)["backup"], "zxm-schema.yaml.bak");
  EXPECT_EQ(Read("zxm-schema.yaml.bak"), "schema: old\n");
  // zxm-schema.yaml.bak is already taken by the previous forced run, so this backup gets the next
  // free name. It holds the starter that run wrote, which is why it equals want.
  auto twice = Run({"zxm", "init", "--app", "app_1", "--force"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_THAT(twice.out, HasSubstr("zxm-schema.yaml.bak.1"));
  EXPECT_EQ(Read("zxm-schema.yaml.bak.1"), want);
  EXPECT_EQ(Read("zxm-schema.yaml"), want);
  // New text goes through a temporary file beside the target; none may be left behind after the
  // four runs.
  for (const auto& e : fs::directory_iterator(work)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zxm-schema.yaml.tmp-")) << e.path();
  }
}

TEST_F(ZXM, TheFileLivesAtTheProjectRoot) {
  // The .tessarin directory marks work as the project root. Started two levels down in a/b, the
  // command must still find the file in work.
  fs::create_directories(work / ".tessarin");
  fs::create_directories(work / "a" / "b");
  Write("zxm-schema.yaml", kZXMFile);
  e2e::Options o;
  // The app id from the environment has spaces around it, and the result below must show it
  // trimmed.
  o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_APP_ID", " app_9 "}};
  o.cwd = work / "a" / "b";
  auto r = e2e::Run(home, {"zxm", "init", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["path"], (work / "zxm-schema.yaml").string());
  EXPECT_EQ(v["app_id"], "app_9");
  EXPECT_EQ(v["source"], "existing");
  // With the file in place init needs neither a login nor the platform.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ZXM, ValidateReportsErrorsOnce) {
  SignIn();
  Write("zxm-schema.yaml", kZXMFile);
  const char* invalid =
      R"({"data":{"valid":false,"catalog_engine":"e1","errors":[{"path":"outputs.focus","code":"x","message":"needs more"}]}})";
  // One set of answers for the JSON run and one for the text run.
  for (int i = 0; i < 2; ++i) {
    OneTenant();
    fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema/draft:validate", ZXMReply(200, invalid));
  }
  auto r = Run({"zxm", "validate", "--app", "app_1", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The first closing brace at the start of a line must be the very end of the output. Inner
  // braces are indented, so a second object after the first would move the end and fail this.
  EXPECT_EQ(r.out.find("\n}\n"), r.out.size() - 3) << r.out;  // one object, nothing after it
  auto v = JSON(r.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order they were printed, which is part of the output format.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "app_id", "valid", "catalog_engine", "errors", "warnings"}));
  // The platform's answer had no warnings, and that shows as null rather than as an empty list.
  EXPECT_TRUE(v["warnings"].is_null());
  auto sent = fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema/draft:validate");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header("X-Tenant-ID"), "ten_1");
  // The file starts with schema, but the draft is sent with accel_placement first: the YAML is
  // parsed and sent as JSON, not passed on as text.
  EXPECT_THAT(sent[0].body, HasSubstr(R"("draft":{"accel_placement":"pocket")"));

  auto text = Run({"zxm", "validate", "--app", "app_1"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_THAT(text.out, HasSubstr("The schema has 1 error"));
  EXPECT_THAT(text.out, HasSubstr("ERRORS"));
  EXPECT_THAT(text.out, HasSubstr("needs more"));
  // The errors are already listed on stdout, so no error block repeats them on stderr.
  EXPECT_THAT(text.err, ::testing::Not(HasSubstr("KQ-ZXM-004")));
}

TEST_F(ZXM, DiffAgainstTheLiveVersion) {
  SignIn();
  Write("zxm-schema.yaml", kZXMFile);
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema",
              ZXMReply(200, std::string(R"({"data":{"management":"code","latest":{"version":2,"document":)") + kZXMLiveDoc + "}}}"));
  // The app comes from the environment this time, not from --app.
  auto r = Run({"zxm", "diff", "--json"}, {{"TESSARIN_APP_ID", "app_1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["live_version"], 2);
  EXPECT_EQ(v["changed"], true);
  // The live version has no outputs and the file adds focus; a new output means that users are
  // asked for consent again.
  EXPECT_EQ(v["reasks_consent"], true);
  EXPECT_EQ(v["added_outputs"], lib::json::Value::array({"focus"}));
  // Kinds without a change are empty lists, not null and not left out.
  for (const char* k : {"removed_outputs", "changed_outputs", "added_inputs", "removed_inputs", "changed_settings"}) {
    EXPECT_EQ(v[k], lib::json::Value::array()) << k;
  }
}

TEST_F(ZXM, TenantSearchAndOrganisationsWithoutTenants) {
  SignIn();
  Write("zxm-schema.yaml", kZXMFile);
  fake.Script("GET", "/platform/v1/orgs/org_1/tenants",
              ZXMReply(200, R"({"data":[{"tenant_id":"ten_a"},{"tenant_id":"ten_b"},{"tenant_id":"ten_c"}]})"));
  // With several tenants the app is looked up in each in turn. These answers go to ten_a, ten_b
  // and ten_c: 403 and 404 both mean try the next one, and the 200 ends the search.
  fake.Script("GET", "/platform/v1/apps/app_1", ZXMReply(403, R"({"code":"forbidden"})"));
  fake.Script("GET", "/platform/v1/apps/app_1", ZXMReply(404, R"({"code":"not_found"})"));
  fake.Script("GET", "/platform/v1/apps/app_1", ZXMReply(200, R"({"data":{"app_id":"app_1"}})"));
  // The schema state is empty, so diff has no live version to compare with and still succeeds.
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, R"({"data":{}})"));
  auto r = Run({"zxm", "diff", "--app", "app_1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lookups = fake.Requests("GET", "/platform/v1/apps/app_1");
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[0].Header("X-Tenant-ID"), "ten_a");
  EXPECT_EQ(lookups[2].Header("X-Tenant-ID"), "ten_c");
  auto state = fake.Requests("GET", "/platform/v1/apps/app_1/zxm-schema");
  // The schema is asked for once, under the tenant that was found, not under the ones that were
  // tried.
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].Header("X-Tenant-ID"), "ten_c");
  EXPECT_EQ(state[0].Header("X-Org-ID"), "org_1");

  // An organisation without tenants gives an error of its own, with a hint to name the tenant by
  // flag.
  fake.Script("GET", "/platform/v1/orgs/org_1/tenants", ZXMReply(200, R"({"data":[]})"));
  auto none = Run({"zxm", "diff", "--app", "app_1", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  auto v = JSON(none.out);
  EXPECT_EQ(v["error_code"], "KQ-ZXM-007");
  EXPECT_EQ(v["hint"], "tessarin zxm --tenant ten_\u2026 diff");

  fake.Script("GET", "/platform/v1/orgs/org_1/tenants", ZXMReply(200, R"({"data":[{"tenant_id":"a"},{"tenant_id":"b"}]})"));
  // A 500 says nothing about where the app lives, so the search stops there and reports it instead
  // of trying tenant b.
  fake.Script("GET", "/platform/v1/apps/app_1", ZXMReply(500, R"({"code":"boom"})"));
  auto broken = Run({"zxm", "diff", "--app", "app_1", "--json"});
  EXPECT_EQ(JSON(broken.out)["error_code"], "KQ-PLATFORM-500");

  // The tenant id is sent as the X-Tenant-ID header, so a value with a line break is refused as a
  // usage error, exit code 2.
  auto header = Run({"zxm", "diff", "--app", "app_1", "--tenant", "t\r\nX-Evil: 1"});
  EXPECT_EQ(header.exit_code, 2) << header.err;
}

TEST_F(ZXM, PublishNothingChangedThenAChangedUntrackedFileThenAConflict) {
  SignIn();
  std::string git_dir = work.string();
  // The repository has no commit and the schema file is untracked, which is what makes the later
  // publish report uncommitted changes.
  ASSERT_EQ(std::system(("git init -q " + git_dir + " 2>/dev/null").c_str()), 0);
  Write("zxm-schema.yaml", kZXMFile);

  // The same content as kZXMFile with the keys in another order, so the comparison has to go by
  // value and not by text.
  const std::string same_state = std::string(R"({"data":{"management":"code","latest":{"version":2,"document":)") +
                                 R"({"accel_placement":"pocket","inputs":{"motion":["steps"]},"mode":"A",)"
                                 R"("outputs":{"focus":{"granularity":"band","forms":["state"]}},"purpose":"adaptation",)"
                                 R"("retention":"latest_only","schema":"zxm-schema/1"}}}})";
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, same_state));
  auto nothing = Run({"zxm", "publish", "--app", "app_1", "--json"});
  ASSERT_EQ(nothing.exit_code, 0) << nothing.err;
  auto n = JSON(nothing.out);
  EXPECT_EQ(n["published"], false);
  EXPECT_EQ(n["warnings"], lib::json::Value::array());
  // Nothing was sent, so the result has no source, and the next check confirms that no publish
  // request was made.
  EXPECT_FALSE(n.contains("source"));
  EXPECT_TRUE(fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish").empty());

  const std::string live2 =
      std::string(R"({"data":{"management":"code","latest":{"version":2,"document":)") + kZXMLiveDoc + "}}}";
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish",
              ZXMReply(200, R"({"data":{"schema":{"management":"code","latest":{"version":3}},"validation":{"valid":true}}})"));
  // GITHUB_SHA supplies the commit, as this repository has none. PATH is handed on so that the
  // program can find git and ask for the state of the file.
  auto pub = Run({"zxm", "publish", "--app", "app_1"}, {{"GITHUB_SHA", "abcdef0123"}, {"PATH", std::getenv("PATH")}});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_THAT(pub.out, HasSubstr("Published version 3"));
  // The text shows the first seven characters of the commit, abcdef0; the request below carries it
  // in full.
  EXPECT_THAT(pub.out, HasSubstr("signed and live \u00b7 commit abcdef0 with uncommitted changes"));
  auto sent = fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish");
  ASSERT_EQ(sent.size(), 1u);
  auto body = JSON(sent[0].body);
  // base_version is the live version the file was compared with, so the platform can tell when
  // someone else has published in the meantime.
  EXPECT_EQ(body["base_version"], 2);
  EXPECT_TRUE(body["document"].is_object());
  EXPECT_EQ(body["source"]["via"], "cli");
  EXPECT_EQ(body["source"]["commit"], "abcdef0123");
  EXPECT_EQ(body["source"]["dirty"], true);
  EXPECT_FALSE(body.contains("take_over"));

  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish",
              ZXMReply(409, R"({"code":"conflict","fields":{"latest_version":4}})"));
  auto conflict = Run({"zxm", "publish", "--app", "app_1", "--json"});
  EXPECT_EQ(conflict.exit_code, 1);
  auto c = JSON(conflict.out);
  EXPECT_EQ(c["error_code"], "KQ-ZXM-005");
  EXPECT_EQ(c["fix"]["command"], "tessarin zxm pull");
}

TEST_F(ZXM, PublishOfAPlatformEditedSchemaNeedsConsent) {
  SignIn();
  Write("zxm-schema.yaml", kZXMFile);
  // management "ui" means the schema is edited on the platform, here as a draft that was never
  // published.
  const char* edited = R"({"data":{"management":"ui","draft_revision":4}})";
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, edited));
  // No terminal and no --take-over, so the question cannot be asked and the command refuses before
  // it sends a publish.
  auto refused = Run({"zxm", "publish", "--app", "app_1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("KQ-ZXM-006"));
  EXPECT_TRUE(fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish").empty());

  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, edited));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish",
              ZXMReply(200, R"({"data":{"schema":{"management":"code","latest":{"version":1}},"validation":{"valid":true}}})"));
  // The flag stands in for the answer; the same state now publishes, and the request carries
  // take_over so that the platform hands control to the code.
  auto taken = Run({"zxm", "publish", "--app", "app_1", "--take-over", "--json"});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(JSON(taken.out)["took_over"], true);
  auto sent = fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(JSON(sent[0].body)["take_over"], true);
}

TEST_F(ZXM, PullWritesWithABackupAndRefusesSymlinks) {
  SignIn();
  const std::string live2 =
      std::string(R"({"data":{"management":"code","latest":{"version":2,"document":)") + kZXMLiveDoc + "}}}";
  // A local file that differs from the live version; pull replaces it but first keeps it as
  // zxm-schema.yaml.bak.
  Write("zxm-schema.yaml", "schema: mine\n");
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  auto r = Run({"zxm", "pull", "--app", "app_1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["source"], "version");
  EXPECT_EQ(v["version"], 2);
  EXPECT_EQ(Read("zxm-schema.yaml.bak"), "schema: mine\n");
  EXPECT_THAT(Read("zxm-schema.yaml"), HasSubstr("# App app_1, version 2. Publish changes with: tessarin zxm publish\n"));

  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  // The file is now what the first pull wrote from the same version, so there is nothing to write.
  auto again = Run({"zxm", "pull", "--app", "app_1"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("is up to date"));

  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema/versions",
              ZXMReply(200, R"({"data":{"versions":[{"version":1},{"version":5}]}})"));
  // Version 9 is not among the published ones, 1 and 5. This is found out from the version list,
  // and the fix is a pull without a version.
  auto missing = Run({"zxm", "pull", "--app", "app_1", "--version", "9", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(JSON(missing.out)["error_code"], "KQ-ZXM-011");
  EXPECT_EQ(JSON(missing.out)["fix"]["command"], "tessarin zxm pull");

  Write("target.yaml", "keep me\n");
  // The --file path is a link to another file. Pull must not write through it or replace it: the
  // target keeps its text and the link stays a link.
  fs::create_symlink(work / "target.yaml", work / "link.yaml");
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  auto link = Run({"zxm", "pull", "--app", "app_1", "--file", "link.yaml"});
  EXPECT_EQ(link.exit_code, 2) << link.err;
  EXPECT_THAT(link.err, HasSubstr("KQ-ZXM-008"));
  EXPECT_EQ(Read("target.yaml"), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(work / "link.yaml"));
}

TEST_F(ZXM, TakeOverQuestionAtATerminal) {
  SignIn();
  Write("zxm-schema.yaml", kZXMFile);
  const char* edited = R"({"data":{"management":"ui","draft_revision":4}})";
  const char* published =
      R"({"data":{"schema":{"management":"code","latest":{"version":1}},"validation":{"valid":true}}})";
  // ZXMAtTerminal does not go through Run, so the settings Run would add are repeated here.
  std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
  // The question defaults to no: an empty answer declines, and so does "yes please", which only
  // begins like a yes. The capital Y further down is accepted.
  for (const char* declined : {"", "yes please"}) {
    OneTenant();
    fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, edited));
    auto r = ZXMAtTerminal(home, work, {"zxm", "publish", "--app", "app_1"}, env, declined);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("App app_1's ZXM Schema is edited on the Platform. Publishing from code makes it"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("KQ-ZXM-006"))) << declined;  // declining is no error block
  }
  EXPECT_TRUE(fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish").empty());

  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, edited));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish", ZXMReply(200, published));
  auto yes = ZXMAtTerminal(home, work, {"zxm", "publish", "--app", "app_1"}, env, "Y");
  EXPECT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_THAT(yes.out, HasSubstr("The schema is now managed in code"));
  auto sent = fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(JSON(sent[0].body)["take_over"], true);

  // Agent mode never asks, even at a terminal.
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, edited));
  // A copy of the environment with agent mode on, so that this setting is the only difference from
  // the runs above.
  auto env_agent = env;
  env_agent["TESSARIN_AGENT"] = "1";
  auto agent = ZXMAtTerminal(home, work, {"zxm", "publish", "--app", "app_1"}, env_agent, "y");
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_THAT(agent.out, ::testing::Not(HasSubstr("[y/N]")));
  // Still the one publish from the accepted answer; the y offered to the agent run had no effect.
  EXPECT_EQ(fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish").size(), 1u);
}

TEST_F(ZXM, RepublishAndRefusedValidation) {
  SignIn();
  const std::string live2 =
      std::string(R"({"data":{"management":"code","latest":{"version":2,"document":)") + kZXMLiveDoc + "}}}";
  // Without a file at all: --from-version does not read it.
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish",
              ZXMReply(200, R"({"data":{"schema":{"management":"code","latest":{"version":3}},"validation":{"valid":true}}})"));
  // Publishes version 1 again as a new version, 3. The request names from_version in place of a
  // document, and base_version is still the live version, 2.
  auto again = Run({"zxm", "publish", "--app", "app_1", "--from-version", "1", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(JSON(again.out)["version"], 3);
  auto sent = fake.Requests("POST", "/platform/v1/apps/app_1/zxm-schema:publish");
  ASSERT_EQ(sent.size(), 1u);
  auto body = JSON(sent[0].body);
  EXPECT_EQ(body["from_version"], 1);
  EXPECT_EQ(body["base_version"], 2);
  EXPECT_FALSE(body.contains("document"));

  Write("zxm-schema.yaml", kZXMFile);
  for (bool json : {true, false}) {
    OneTenant();
    fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
    // A 400 that carries a validation result is shown as a list of schema errors, the way validate
    // does it, and not as a platform error.
    fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish",
                ZXMReply(400, R"({"code":"invalid","fields":{"validation":{"valid":false,"errors":[)"
                              R"({"path":"","code":"c","message":"broken whole"},{"path":"a","code":"c","message":"m"}]}}})"));
    std::vector<std::string> args = {"zxm", "publish", "--app", "app_1"};
    if (json) args.push_back("--json");
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    if (json) {
      auto v = JSON(r.out);
      EXPECT_EQ(v["path"], "");
      EXPECT_EQ(v["errors"].size(), 2u);
      // The JSON output is the validation result itself, so it has no error_code.
      EXPECT_FALSE(v.contains("error_code"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("The schema has 2 errors"));
      EXPECT_THAT(r.out, ::testing::ContainsRegex("\n  schema +[^ ]+ broken whole\n"));  // an empty path is the whole schema
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("KQ-ZXM-004")));
    }
  }
  OneTenant();
  fake.Script("GET", "/platform/v1/apps/app_1/zxm-schema", ZXMReply(200, live2));
  // Without a validation result in the answer a 400 stays an ordinary platform error.
  fake.Script("POST", "/platform/v1/apps/app_1/zxm-schema:publish", ZXMReply(400, R"({"code":"bad"})"));
  auto plain = Run({"zxm", "publish", "--app", "app_1", "--json"});
  EXPECT_EQ(JSON(plain.out)["error_code"], "KQ-PLATFORM-400");
}

TEST_F(ZXM, CIKeyActsForItsOwnApp) {
  Write("zxm-schema.yaml", kZXMFile);
  // The token's subject, app:app_ci, names the app the key belongs to, so the first run below
  // needs no --app.
  std::string ci_token = MakeJWT(R"({"sub":"app:app_ci","org_id":"org_1"})");
  std::map<std::string, std::string> ci{{"TESSARIN_CI_KEY", "ck"}};
  // The CI key is exchanged for an access token in each run, so this answer is queued again before
  // the next two.
  fake.Script("POST", "/auth/v1/token", ZXMReply(200, R"({"access_token":")" + ci_token + R"(","expires_in":3600})"));
  fake.Script("POST", "/platform/v1/apps/app_ci/zxm-schema/draft:validate", ZXMReply(200, R"({"data":{"valid":true}})"));
  auto r = Run({"zxm", "validate", "--json"}, ci);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(JSON(r.out)["app_id"], "app_ci");
  EXPECT_TRUE(fake.Requests("GET", "/platform/v1/orgs/org_1/tenants").empty());  // no tenant search

  fake.Script("POST", "/auth/v1/token", ZXMReply(200, R"({"access_token":")" + ci_token + R"(","expires_in":3600})"));
  fake.Script("POST", "/platform/v1/apps/other/zxm-schema/draft:validate", ZXMReply(403, R"({"code":"forbidden"})"));
  auto other = Run({"zxm", "validate", "--app", "other", "--json"}, ci);
  // For an app other than its own the platform answers 403. That ends with exit code 3, and the
  // hint explains the limit of CI keys.
  EXPECT_EQ(other.exit_code, 3) << other.out;
  auto v = JSON(other.out);
  EXPECT_EQ(v["error_code"], "KQ-PLATFORM-403");
  EXPECT_EQ(v["hint"], "A CI key acts only for the app it was created on. Create one on this app's API Keys page.");

  fake.Script("POST", "/auth/v1/token", ZXMReply(200, R"({"access_token":")" + ci_token + R"(","expires_in":3600})"));
  // The catalog cannot be read with a CI key; no catalog answer is queued, and the command reports
  // an error of its own.
  auto cat = Run({"zxm", "catalog", "--json"}, ci);
  EXPECT_EQ(cat.exit_code, 1);
  EXPECT_EQ(JSON(cat.out)["error_code"], "KQ-ZXM-012");
}

TEST_F(ZXM, Catalog) {
  // Platform names are case sensitive: "IOS" is refused as a usage error before a login or a
  // request is needed.
  auto bad = Run({"zxm", "catalog", "--platform", "IOS", "--json"});
  EXPECT_EQ(bad.exit_code, 2);
  auto b = JSON(bad.out);
  EXPECT_EQ(b["error_code"], "KQ-ZXM-010");
  EXPECT_EQ(b["message"], "Unknown platform \"IOS\".");
  EXPECT_TRUE(fake.Requests().empty());

  SignIn();
  // Three outputs, each for one rule: "both" works without a wearable on both phone systems,
  // though degraded; "android_only" lacks iOS; "secret" is available on both but not selectable.
  const char* catalog =
      R"({"data":{"engine":"e1","outputs":[)"
      R"({"name":"both","selectable":true,"platforms":{"android":{"without_wearable":{"availability":"degraded"}},)"
      R"("ios":{"without_wearable":{"availability":"degraded"}}}},)"
      R"({"name":"android_only","selectable":true,"default_on":true,"platforms":{"android":{"without_wearable":{"availability":"full"}}}},)"
      R"({"name":"secret","selectable":false,"platforms":{"android":{"without_wearable":{"availability":"full"}},)"
      R"("ios":{"without_wearable":{"availability":"full"}}}}]}})";
  fake.Script("GET", "/platform/v1/zxm/output-catalog", ZXMReply(200, catalog));
  fake.Script("GET", "/platform/v1/zxm/output-catalog", ZXMReply(200, catalog));
  // --phone-only keeps an output only if Android and iOS both offer it without a wearable.
  // Degraded is enough, so "both" stays and "android_only" drops out.
  auto phone = Run({"zxm", "catalog", "--phone-only", "--json"});
  ASSERT_EQ(phone.exit_code, 0) << phone.err;
  auto p = JSON(phone.out);
  ASSERT_EQ(p["outputs"].size(), 1u);
  EXPECT_EQ(p["outputs"][0]["name"], "both");
  auto text = Run({"zxm", "catalog"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The count leaves out the output that is not selectable: two of three.
  EXPECT_THAT(text.out, HasSubstr("2 outputs \u00b7 engine e1"));
  // The row reads on by default, full on Android, and a dash for iOS, where the catalog has no
  // entry.
  EXPECT_THAT(text.out, ::testing::ContainsRegex("android_only +on +full +\u2014"));
  EXPECT_THAT(text.out, ::testing::Not(HasSubstr("secret")));
  // No tenant is looked for without an app.
  EXPECT_TRUE(fake.Requests("GET", "/platform/v1/orgs/org_1/tenants").empty());
}

}  // namespace
