// Automatic updates end to end: the program built with the tests' release key updates a
// copy of itself from signed manifests on the fake release host, in the foreground
// (`update --auto-run`) or started detached by an ordinary command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "harness.h"
#include "lib/timefmt.h"
#include "update/archive_testutil.h"
#include "update/signed_testutil.h"
#include "update_host.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReleaseHost;
using e2e::UpdReadAll;
using e2e::UpdSha256;
using update::testing::Envelope;
using update::testing::Signer;

// Tests that the program replaces itself with a signed release, and that it stays as it was when
// something doesn't add up. The fixture gives each test a fresh home, a copy of the program and a
// TLS host; Publish puts a signed manifest and archive on that host, and Run or RunAuto starts the
// program against it. Results are read from three places: the program's bytes, the JSON state file
// in the home and the requests the host recorded. That state file carries over between runs, so
// several tests delete or edit it to set up the next step.
const char* kSignedPath = "/tessarin-cli/latest/manifest.signed.json";

// A release archive's executable: answers the staged check as version `reports` would.
std::string StandIn(const std::string& reports) {
  // The text depends on nothing but reports, so comparing a file with StandIn(version) shows
  // exactly which release is installed. The JSON has the version field that SetUp reads from the
  // real program's self-check.
  return "#!/bin/sh\n"
         "if [ \"$TESSARIN_SELF_CHECK\" = 1 ]; then echo '{\"commit\":\"abc\",\"version\":\"" + reports + "\"}'; exit 0; fi\n"
         "echo 'stand-in " + reports + "'\n";
}

lib::Time Parsed(const lib::json::Value& v) {
  // A missing or non-string field is parsed as empty text, so the expectation fails and shows the
  // value. The default time returned then lets the test go on without dereferencing an empty
  // optional.
  auto t = lib::ParseRFC3339(v.is_string() ? v.get<std::string>() : "");
  EXPECT_TRUE(t) << v.dump();
  return t ? *t : lib::Time();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so it is checked at least once even with
  // a limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Members are initialised in the order they are declared, and that order matters: home needs tmp,
// the paths need home, and host writes its certificate to cert as it is constructed. Destruction
// runs the other way, so the host is gone before the temporary directory is.
class AutoUpdate : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path bin = home / "bin";
  fs::path exe = bin / "tessarin";
  fs::path cert = home / "ca.pem";
  ReleaseHost host{cert};
  Signer key{update::testing::kTestReleaseSeed};
  std::string original;
  std::string current;  // the version the program reports

  void SetUp() override {
    // The program under test must pin the key the tests sign with. A mismatch stops here, instead
    // of surfacing later as a puzzling signature failure in the tests.
    ASSERT_EQ(update::testing::B64(key.Public()), TESSARIN_TEST_RELEASE_KEY);
    fs::create_directories(bin);
    fs::copy_file(TESSARIN_TESTKEY_BIN, exe);
    original = UpdReadAll(exe);
    auto self = Run({}, {{"TESSARIN_SELF_CHECK", "1"}});
    current = e2e::ParseJSON(self.out)["version"].get<std::string>();
    ASSERT_FALSE(current.empty());
  }

  // current with one part raised: 0 major, 1 minor, 2 patch.
  std::string Next(int part) {
    int v[3] = {0, 0, 0};
    // Parts that can't be read stay 0, and a suffix after the third number is ignored. From 1.4.2,
    // Next(2) gives 1.4.3, Next(1) gives 1.5.0 and Next(0) gives 2.0.0.
    std::sscanf(current.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
    ++v[part];
    // The lower parts restart at zero, as in a real release: 1.4.2 with the minor raised is 1.5.0,
    // not 1.5.2.
    for (int i = part + 1; i < 3; ++i) v[i] = 0;
    return fmt::format("{}.{}.{}", v[0], v[1], v[2]);
  }

  // Runs the fixture's copy unless program names another binary. Either way the home is the same,
  // so a different build sees the state and settings the copy left.
  e2e::Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
                  const fs::path& program = {}) {
    e2e::Options o;
    o.env = {{"SSL_CERT_FILE", cert.string()}, {"TESSARIN_DIST_URL", host.URL()}};
    // Applied after the defaults, so a test can override the certificate or host as well as add
    // variables.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.timeout = std::chrono::milliseconds(90000);
    return e2e::RunProgram(program.empty() ? exe.string() : program.string(), home, args, o);
  }
  // A failed check is no error here either: tests with unverifiable manifests use this too, and
  // still expect exit code 0 and no output. The reason for a failure is found in the state file.
  e2e::Result RunAuto() {
    auto r = Run({"update", "--auto-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");  // the background run never prints
    return r;
  }

  // Serves version's archive and a signed manifest for it; spoil changes the envelope
  // after signing.
  void Publish(const std::string& version, const std::string& reports = "",
               const std::function<void(Envelope&)>& spoil = {}) {
    // A non-empty reports makes the script claim another version than the one published, while the
    // digest and signature stay correct.
    std::string archive = update::testing::TarGz({{"tessarin", StandIn(reports.empty() ? version : reports)}});
    std::string file = fmt::format("tessarin_{}_linux_amd64.tar.gz", version);
    host.Serve("/tessarin-cli/v" + version + "/" + file, archive);
    Envelope e;
    e.payload = update::testing::DistPayload(version, file, UpdSha256(archive));
    e.SignWith(key);
    // Runs after SignWith, so a changed field no longer matches its signature. Spoiling before
    // signing would produce a valid envelope.
    if (spoil) spoil(e);
    host.Serve(kSignedPath, e.JSON());
  }

  fs::path StatePath() { return home / ".cache/tessarin/auto-update.json"; }
  // Read afresh at each call. A file that doesn't exist yet reads as empty text, so this can be
  // polled while a detached run is still at work.
  lib::json::Value State() { return e2e::ParseOrNull(UpdReadAll(StatePath())); }
  void Team(const std::string& minimum) {
    fs::create_directories(home / ".tessarin/guard");
    std::ofstream(home / ".tessarin/guard/team.json")
        << fmt::format(R"({{"org":"org_1","api":"https://velmora.example","min_cli_version":"{}"}})", minimum);
  }
};

TEST_F(AutoUpdate, StatusAndSwitch) {
  // The ordinary build, which has no release key to verify with; the keyed copy answers the same
  // question with yes below.
  auto plain = Run({"update", "auto", "status"}, {}, e2e::Binary());
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("Automatic updates on"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("default"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("Installs on its own   no: this build cannot verify releases yet"), std::string::npos) << plain.out;

  auto keyed = Run({"update", "auto"});
  EXPECT_NE(keyed.out.find("Installs on its own   yes, minor and patch releases"), std::string::npos) << keyed.out;
  EXPECT_NE(keyed.out.find("Installed with        manual"), std::string::npos) << keyed.out;

  // --quiet silences the confirmation of a change, but not the status, which is the answer asked
  // for.
  auto off = Run({"--quiet", "update", "auto", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
  EXPECT_NE(UpdReadAll(home / ".tessarin/config.yaml").find("auto: false"), std::string::npos);
  auto status = Run({"--quiet", "update", "auto", "status"});
  EXPECT_NE(status.out.find("Automatic updates off  update.auto: false in ~/.tessarin/config.yaml"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("no: auto-update is off"), std::string::npos) << status.out;

  // The setting and the variable are independent: switching on still succeeds and is saved, with a
  // note that the variable wins in this environment.
  auto on = Run({"update", "auto", "on"}, {{"TESSARIN_NO_AUTO_UPDATE", "1"}});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("Automatic updates on  ~/.tessarin/config.yaml"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("TESSARIN_NO_AUTO_UPDATE=1 is set  it still turns automatic updates off in this environment"),
            std::string::npos)
      << on.out;
  // Switching on removes the entry instead of writing true, which leaves the default in force.
  EXPECT_EQ(UpdReadAll(home / ".tessarin/config.yaml").find("auto"), std::string::npos);
  auto env_off = Run({"update", "auto"}, {{"TESSARIN_NO_AUTO_UPDATE", "1"}});
  EXPECT_NE(env_off.out.find("Automatic updates off  TESSARIN_NO_AUTO_UPDATE=1"), std::string::npos) << env_off.out;

  // The bracket is never closed, so the file isn't valid YAML. Settings that can't be read count
  // as off, since the user may have switched updates off in them.
  std::ofstream(home / ".tessarin/config.yaml") << "update: [\n";
  auto broken = Run({"update", "auto"});
  EXPECT_NE(broken.out.find("Automatic updates off  " + (home / ".tessarin/config.yaml").string() + " could not be read: "),
            std::string::npos)
      << broken.out;
  // A settings file that cannot be parsed is left as it is, and the switch says why.
  auto unsaved = Run({"update", "auto", "off"});
  EXPECT_EQ(unsaved.exit_code, 5);
  EXPECT_NE(unsaved.err.find("KQ-UPD-CONFIG"), std::string::npos) << unsaved.err;
  EXPECT_NE(unsaved.err.find("Couldn't save the setting"), std::string::npos) << unsaved.err;
  EXPECT_EQ(UpdReadAll(home / ".tessarin/config.yaml"), "update: [\n");

  // The argument is case-sensitive. A wrong word exits with 1 and an explanation, while too many
  // arguments exit with 2.
  auto upper = Run({"update", "auto", "ON"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_NE(upper.err.find("Unknown argument \"ON\""), std::string::npos) << upper.err;
  EXPECT_NE(upper.err.find("KQ-UPD-AUTO-ARG"), std::string::npos) << upper.err;
  EXPECT_NE(upper.err.find("use on, off or status"), std::string::npos) << upper.err;
  EXPECT_EQ(Run({"update", "auto", "a", "b"}).exit_code, 2);
}

TEST_F(AutoUpdate, InstallsASignedPatchReleaseAndTheNewVersionSaysSoOnce) {
  const std::string next = Next(2);
  Publish(next);
  RunAuto();
  EXPECT_EQ(UpdReadAll(exe), StandIn(next));
  EXPECT_EQ(UpdReadAll(home / ".tessarin/bin/tessarin.prev"), original);
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "tessarin") << e.path();
  // A finished run must release its lock; the detached-run test uses its absence to tell that a
  // run has ended.
  EXPECT_FALSE(fs::exists(home / ".cache/tessarin/auto-update.lock"));
  // A snapshot, edited and written back further down to imitate a later start.
  auto s = State();
  EXPECT_EQ(s["installed_from"], current);
  EXPECT_EQ(s["installed_to"], next);
  EXPECT_EQ(s["latest_verified"], next);
  EXPECT_EQ(s["latest_published_at"], "2026-12-01T10:00:00Z");
  EXPECT_FALSE(s.contains("last_error")) << s.dump();
  // The state is private to the user: 0600 for the file and 0700 for its directory. The mask
  // leaves out bits beyond the permission bits.
  EXPECT_EQ(fs::status(StatePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(StatePath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(host.Agents(kSignedPath), std::vector<std::string>{"tessarin-cli/auto-update"});

  // Run by the version it replaced, the notice waits for its own version.
  auto old = Run({"version"}, {{"TESSARIN_NO_UPDATE_CHECK", ""}}, e2e::Binary());
  EXPECT_EQ(old.err.find("updated itself"), std::string::npos) << old.err;
  EXPECT_EQ(State()["installed_to"], next);

  // Once the running version is the one installed (with a leading "v" in the record),
  // the next command says so, once.
  s["installed_to"] = "v" + current;
  std::ofstream(StatePath()) << s.dump();
  // Since just installed_to was edited, the message names the same version twice: from current to
  // v plus current. The match also shows that a leading v doesn't hinder the comparison.
  auto first = Run({"version"}, {{"TESSARIN_NO_UPDATE_CHECK", ""}}, e2e::Binary());
  EXPECT_NE(first.err.find(fmt::format("✓ tessarin updated itself from {} to v{} · tessarin update auto off to stop, "
                                       "tessarin update --rollback to go back",
                                       current, current)),
            std::string::npos)
      << first.err;
  auto second = Run({"version"}, {{"TESSARIN_NO_UPDATE_CHECK", ""}}, e2e::Binary());
  EXPECT_EQ(second.err.find("updated itself"), std::string::npos) << second.err;
  // Showing the notice clears the field, which is what keeps it from appearing again.
  EXPECT_FALSE(State().contains("installed_to"));
}

// In a key-pinned build `update` itself installs only a release that the signed
// manifest announces: a tampered or missing signature leaves the program as it is.
TEST_F(AutoUpdate, ManualUpdateOfAKeyPinnedBuildChecksTheSignedManifest) {
  const std::string next = Next(2);
  auto serve_plain = [&] {
    // Packs the same script as Publish does. The digest must equal that of the served archive, or
    // the genuine release at the end couldn't install.
    std::string archive = update::testing::TarGz({{"tessarin", StandIn(next)}});
    std::string file = fmt::format("tessarin_{}_linux_amd64.tar.gz", next);
    host.Serve("/tessarin-cli/latest/manifest.json", update::testing::DistPayload(next, file, UpdSha256(archive)));
  };
  struct Case {
    const char* name;
    std::function<void(Envelope&)> spoil;
    std::string detail;
  } cases[] = {
      {"a payload byte", [](Envelope& e) { e.payload[e.payload.find("linux")] = 'L'; },
       "could not verify the release manifest: no valid signature by a pinned release key"},
      {"no signature", [](Envelope& e) { e.signatures.clear(); },
       "could not verify the release manifest: no valid signature by a pinned release key"},
  };
  for (const auto& c : cases) {
    Publish(next, "", c.spoil);
    // The unsigned manifest is correct in both cases, so the refusal can come from nothing but the
    // signed one.
    serve_plain();
    auto r = Run({"update", "--yes", "--json"});
    EXPECT_EQ(r.exit_code, 5) << c.name << r.err;
    auto v = e2e::ParseJSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-UPD-APPLY") << c.name;
    EXPECT_EQ(v["detail"], c.detail) << c.name;
    // The program must survive each case unchanged; the next case starts from this same file.
    EXPECT_EQ(UpdReadAll(exe), original) << c.name;
  }
  // The unsigned manifest names another archive than the signed one: refused too.
  Publish(next);
  // Same version and file name as the signed manifest, but another digest. A valid signature isn't
  // enough when the two disagree.
  host.Serve("/tessarin-cli/latest/manifest.json",
             update::testing::DistPayload(next, fmt::format("tessarin_{}_linux_amd64.tar.gz", next), std::string(64, 'b')));
  auto swapped = Run({"update", "--yes", "--json"});
  EXPECT_EQ(e2e::ParseJSON(swapped.out)["error_code"], "KQ-UPD-APPLY") << swapped.out;
  EXPECT_EQ(UpdReadAll(exe), original);
  // The genuine release installs.
  Publish(next);
  serve_plain();
  auto ok = Run({"update", "--yes", "--json"});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(UpdReadAll(exe), StandIn(next));
}

TEST_F(AutoUpdate, UnverifiableManifestsLeaveTheBinaryAndRetryInAnHour) {
  const std::string next = Next(2);
  struct Case {
    const char* name;
    std::function<void(Envelope&)> spoil;
    std::string error;
  } cases[] = {
      {"a payload byte", [](Envelope& e) { e.payload[e.payload.find("linux")] = 'L'; }, "no valid signature by a pinned release key"},
      {"the channel", [](Envelope& e) { e.channel = "latesu"; }, "no valid signature by a pinned release key"},
      {"published_at", [](Envelope& e) { e.published_at[18] = '1'; }, "no valid signature by a pinned release key"},
      {"nine signatures",
       [this](Envelope& e) {
         // Publish has signed once already, so eight more make nine, one above the limit. The
         // signatures come from the right key, yet the count alone is reason to refuse.
         for (int i = 0; i < 8; ++i) e.SignWith(key);
       },
       "signed manifest has 9 signatures, at most 8"},
  };
  for (const auto& c : cases) {
    // Starts each case without a record, so the error and retry time read below must come from
    // this run.
    fs::remove(StatePath());
    Publish(next, "", c.spoil);
    RunAuto();
    EXPECT_EQ(UpdReadAll(exe), original) << c.name;
    auto s = State();
    EXPECT_EQ(s["last_error"], "could not verify the release manifest: " + c.error) << c.name;
    // Compared as times, not as text. A check at 10:00 that fails is due again at 11:00.
    EXPECT_EQ(Parsed(s["retry_at"]), Parsed(s["last_check"]).Add(std::chrono::hours(1))) << c.name;
    EXPECT_FALSE(s.contains("latest_verified")) << c.name;
  }
  // The status shows the problem.
  auto status = Run({"update", "auto"});
  // The state of the last case is still on disk, so the status reports the signature count.
  EXPECT_NE(status.out.find("Last problem          ! could not verify the release manifest: signed manifest has 9"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Last check"), std::string::npos) << status.out;
}

TEST_F(AutoUpdate, MajorVersionsOnlyWhenTheOrganisationAsksAndPreReleasesNever) {
  const std::string major = Next(0);
  Publish(major);
  RunAuto();
  EXPECT_EQ(UpdReadAll(exe), original);
  // The release was verified and recorded, so leaving it alone was a decision and not a failure;
  // hence no last_error.
  EXPECT_EQ(State()["latest_verified"], major);
  EXPECT_FALSE(State().contains("last_error"));

  const std::string pre = Next(1) + "-rc.1";
  // The minimum is the plain version, for example 1.5.0, while the release is 1.5.0-rc.1. A
  // pre-release sorts before its release, so it doesn't meet the minimum and isn't installed.
  Team(Next(1));
  fs::remove(StatePath());
  Publish(pre);
  RunAuto();
  EXPECT_EQ(UpdReadAll(exe), original);
  EXPECT_EQ(State()["latest_verified"], pre);

  // The organisation's notice names the minimum that no verified release meets yet.
  auto notice = Run({"version"}, {{"TESSARIN_NO_UPDATE_CHECK", ""}}, e2e::Binary());
  EXPECT_NE(notice.err.find(fmt::format("↑ your organization asks for tessarin {} or newer (you have {}); no release meets it yet",
                                        Next(1), current)),
            std::string::npos)
      << notice.err;

  // The same major release that was passed over above is now installed, because the organisation's
  // minimum requires it.
  Team(major);
  fs::remove(StatePath());
  Publish(major);
  RunAuto();
  EXPECT_EQ(UpdReadAll(exe), StandIn(major));
  EXPECT_EQ(State()["installed_to"], major);
}

TEST_F(AutoUpdate, AStagedBinaryReportingAnotherVersionIsSkippedForAWeek) {
  const std::string next = Next(2);
  // The signature and digest are correct here, so the program's own answer to the staged check is
  // the one thing that can stop the install.
  Publish(next, "9.9.9");
  RunAuto();
  EXPECT_EQ(UpdReadAll(exe), original);
  auto s = State();
  EXPECT_EQ(s["last_error"], fmt::format("install {}: apply: the new binary failed its check: it reports version "
                                         "\"9.9.9\", want \"{}\"",
                                         next, next));
  EXPECT_EQ(s["skip_version"], next);
  auto skip = Parsed(s["skip_until"]).Sub(Parsed(s["last_check"]));
  // Seven days, with five seconds either way, because the two times may be taken at slightly
  // different moments.
  EXPECT_GE(skip, std::chrono::hours(24 * 7) - std::chrono::seconds(5));
  EXPECT_LE(skip, std::chrono::hours(24 * 7) + std::chrono::seconds(5));
  // The rejected binary must not stay behind next to the program.
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "tessarin") << e.path();
}

TEST_F(AutoUpdate, AnOrdinaryCommandStartsOneDetachedRun) {
  std::map<std::string, std::string> checks_on{{"TESSARIN_NO_UPDATE_CHECK", ""}};
  auto r = Run({"version"}, checks_on);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Checked without waiting: the attempt has to be on record by the time the command returns, as
  // it is what holds back a second run.
  EXPECT_TRUE(State().contains("last_attempt"));
  // The detached run asks for the signed manifest, then records its failed check.
  ASSERT_TRUE(WaitFor([&] { return !host.Agents(kSignedPath).empty(); }));
  EXPECT_EQ(host.Agents(kSignedPath), std::vector<std::string>{"tessarin-cli/auto-update"});
  // Waits for the lock to go as well as for the error. Editing the state while the detached run is
  // still writing could lose the edit made below.
  ASSERT_TRUE(WaitFor([&] {
    return State().contains("last_error") && !fs::exists(home / ".cache/tessarin/auto-update.lock");
  }));
  // Nothing was published in this test, so the host answers 404 for the signed manifest.
  EXPECT_NE(State()["last_error"].get<std::string>().find("returned status 404"), std::string::npos);

  // A check that is due again, but an attempt 10 minutes ago or less: no second run.
  auto s = State();
  // Without these two fields a check is due at once. The recent last_attempt is kept, so it alone
  // must prevent another run.
  s.erase("last_check");
  s.erase("retry_at");
  std::ofstream(StatePath()) << s.dump();
  ASSERT_EQ(Run({"version"}, checks_on).exit_code, 0);
  // Time for an unwanted detached run to reach the host, since its absence can't be waited for.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(host.Agents(kSignedPath).size(), 1u);
  // The command that started nothing must not move the time of the last attempt either, or
  // frequent commands could put off the next run again and again.
  EXPECT_EQ(State()["last_attempt"], s["last_attempt"]);
}

}  // namespace
