// tessarin runtime current, upgrade and install --from: what the lock pins, the upgrade
// of the pinned variant through install against the fake registry, and a local build
// copied into the vendor tree with its SHA256SUMS checked and its links kept inside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"
#include "registry/testing/fake_registry.h"

namespace {

namespace fs = std::filesystem;
using registry::testing::FakeArtifact;
using registry::testing::FakeManifest;
using registry::testing::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so comparing
// the result with non-empty text also shows that the file exists.
std::string RtSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories and replaces what the file held, so a test can swap a lock or a
// checksum list by writing it again. The stream is a temporary: it is closed by the end of the
// statement, before a later Run reads the file.
void RtWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh home with an empty project and an empty build in it. The members are
// initialised in declaration order, each path from one above it, so they must not be reordered.
class RuntimeCmd : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Canonical because the tests compare whole paths with what the program prints; a temporary
  // directory reached through a link would otherwise be spelled in two ways.
  fs::path home = fs::canonical(tmp.path());
  fs::path project = home / "app";
  // Lies beside the project, not in it, so an ordinary Install() does not meet the overlap
  // refusal.
  fs::path build = home / "build/dist/core";
  // SetUp leaves this one unmade: InstallRefusals tells from its absence or presence how far a
  // refused install got.
  fs::path vendor = project / "tessarin/vendor/runtime";

  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(build);
  }

  // Runs in the project directory, so a test may leave out --project or give --from as a relative
  // path.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = std::move(env);
    o.cwd = project;
    o.timeout = std::chrono::milliseconds(60000);
    return e2e::Run(home, args, o);
  }

  // Puts the extra arguments after the full command line, so a test can add a flag to an otherwise
  // valid install.
  e2e::Result Install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"runtime", "install", "--from", build.string(), "--project", project.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // Text that does not parse is recorded as a failure, but the test goes on with an empty value;
  // the text itself is in the failure message.
  static lib::json::Value Parse(const std::string& text) {
    auto v = lib::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
  }

  // Writes a version 1 lock over any earlier one. An empty channel or abi leaves its key out
  // instead of storing an empty string, which lets a test check that the matching output
  // disappears too.
  void Lock(const std::string& pkg, const std::string& version, const std::string& channel = "",
            const std::string& abi = "") {
    lib::json::Value v = lib::json::Value::object();
    v["version"] = "1";
    if (!abi.empty()) v["abi_version"] = abi;
    v["package"] = pkg;
    v["resolved_version"] = version;
    if (!channel.empty()) v["channel"] = channel;
    v["artifacts"] = lib::json::Value::object();
    v["updated_at"] = "2026-03-01T09:30:00Z";
    RtWrite(project / "tessarin.lock", v.dump(2));
  }
};

TEST_F(RuntimeCmd, CurrentShowsThePin) {
  auto r = Run({"runtime", "current", "--json"});
  // No lock means exit 1, yet stdout still has to hold a complete JSON report.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["installed"], false);
  EXPECT_EQ(v["lockfile"], (project / "tessarin.lock").string());
  EXPECT_EQ(v["error_code"], "KQ-RT-NOLOCK");
  EXPECT_EQ(v["detail"], "tessarin.lock not found at " + (project / "tessarin.lock").string());

  // A lock that is there but broken says so, with the reason.
  RtWrite(project / "tessarin.lock", "{\"version\":\"2\",\"packages\":{}}");
  v = Parse(Run({"runtime", "current", "--json"}).out);
  // The error code is the same as for a missing lock; only the detail tells the two apart.
  EXPECT_EQ(v["error_code"], "KQ-RT-NOLOCK");
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("could not be read"));
  EXPECT_THAT(v["detail"].get<std::string>(), HasSubstr("lockfile v2 has no packages"));

  Lock("tessarin-core-runtime-lab", "v2.3.0+lab.4", "latest", "3.1");
  r = Run({"runtime", "current", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Compares the whole object, so a missing or an additional key fails as well as a wrong value.
  // The variant is what follows "tessarin-core-runtime-" in the package name, here "lab".
  EXPECT_EQ(Parse(r.out), Parse(R"({"installed":true,"package":"tessarin-core-runtime-lab","variant":"lab",)"
                                R"("version":"v2.3.0+lab.4","channel":"latest","abi_version":"3.1","lockfile":")" +
                                (project / "tessarin.lock").string() + "\"}"));

  // A package name without the tessarin-core-runtime prefix has no variant, and a lock without a
  // channel reports none: both keys are absent, not empty.
  Lock("orvi-runtime", "0.2.0");
  v = Parse(Run({"runtime", "current", "--project", project.string(), "--json"}).out);
  EXPECT_EQ(v["package"], "orvi-runtime");
  EXPECT_FALSE(v.contains("variant"));
  EXPECT_FALSE(v.contains("channel"));

  // Text: the status line and the rows, the lock path relative to the working directory.
  Lock("tessarin-core-runtime-edge", "v1.4.0", "latest");
  r = Run({"runtime", "current"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("tessarin-core-runtime-edge v1.4.0"));
  EXPECT_THAT(r.out, HasSubstr("edge · latest"));
  EXPECT_THAT(r.out, HasSubstr("tessarin.lock"));
  EXPECT_THAT(r.out, Not(HasSubstr(project.string())));
  // This lock was written without an ABI version, so its row must be left out.
  EXPECT_THAT(r.out, Not(HasSubstr("ABI")));
}

TEST_F(RuntimeCmd, UpgradeStaysOnThePinnedVariant) {
  FakeRegistry fake;
  std::string keys = (home / "keys.json").string();
  // The keys file has to exist before the first run, because the environment below names it as the
  // registry's pinned keys.
  fake.WriteKeysFile(keys);
  std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()},
                                         {"TESSARIN_CI_KEY", "ci-test-key"},
                                         {"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys},
                                         {"TESSARIN_DISABLE_KEYRING", "1"}};
  // Ends in "package=" so that a package name can be appended to form the exact request the fake
  // answers.
  const std::string latest = "/registry/v1/releases/latest?channel=latest&package=";
  // Offers one release: the file to download and the manifest that describes it. The digest and
  // the size must fit the served bytes; "core bytes" is 10 bytes long.
  auto publish = [&](const std::string& pkg, const std::string& version) {
    fake.AddFile(pkg + version, "core bytes");
    FakeManifest m;
    m.name = pkg;
    m.version = version;
    m.artifacts.push_back(FakeArtifact{.id = "core", .platform = "", .path = "common/core.bin",
                                       .sha256 = registry::testing::Sha256Hex("core bytes"),
                                       .size_bytes = 10, .url = fake.URL() + "/dl/" + pkg + version});
    fake.ScriptManifest(latest + pkg, 200, fake.PlainReply(m));
    // Gives orvi-runtime a scripted 404, so the upgrade has to succeed without that package.
    fake.ScriptManifest(latest + "orvi-runtime", 404, R"({"code":"NOT_FOUND","message":"none"})");
  };

  Lock("tessarin-core-runtime-lab", "v2.3.0+lab.4");
  publish("tessarin-core-runtime-lab", "2.4.0+lab.1");
  auto r = Run({"runtime", "upgrade", "--project", project.string(), "--json"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto asked = fake.Requests("/registry/v1/releases/latest");
  // Looks for one request with exactly this query and accepts others beside it, so the test does
  // not depend on how many lookups an upgrade makes.
  bool lab = false;
  for (const auto& s : asked) lab = lab || s.query == "channel=latest&package=tessarin-core-runtime-lab";
  EXPECT_TRUE(lab);
  auto lock = Parse(RtSlurp(project / "tessarin.lock"));
  EXPECT_EQ(lock["package"], "tessarin-core-runtime-lab");
  // The manifest says 2.4.0+lab.1; the lock records it with a leading "v".
  EXPECT_EQ(lock["resolved_version"], "v2.4.0+lab.1");
  EXPECT_EQ(RtSlurp(vendor / "common/core.bin"), "core bytes");

  // No lock: install without a variant.
  fs::remove(project / "tessarin.lock");
  // The lab release is still on offer, so the package name in the new lock shows which of the two
  // was picked.
  publish("tessarin-core-runtime", "2.5.0");
  r = Run({"runtime", "upgrade", "--project", project.string(), "--json"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Parse(RtSlurp(project / "tessarin.lock"))["package"], "tessarin-core-runtime");
}

TEST_F(RuntimeCmd, InstallChecksSHA256SUMS) {
  RtWrite(build / "libtessarin_core.so", "so bytes");
  RtWrite(build / "include/tessarin_core.h", "// h");
  std::string digest = registry::testing::Sha256Hex("so bytes");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three spellings the reader must accept at once: a blank line first, a digest in upper case,
  // and a name that starts with "./".
  RtWrite(build / "SHA256SUMS", "\n" + upper + "  ./libtessarin_core.so\n");
  // Creating a plain file would not give it this mode, so finding 0750 on the copy shows that the
  // mode came from the source.
  fs::permissions(build / "libtessarin_core.so", fs::perms(0750));

  auto r = Install();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Runtime installed"));
  EXPECT_THAT(r.out, HasSubstr("tessarin/vendor/runtime"));
  EXPECT_THAT(r.out, HasSubstr("SHA256SUMS, include/, libtessarin_core.so"));
  // The header is copied but not listed, so the count covers the entries of SHA256SUMS and not the
  // files installed.
  EXPECT_THAT(r.out, HasSubstr("1 file(s) match SHA256SUMS"));
  EXPECT_EQ(RtSlurp(vendor / "libtessarin_core.so"), "so bytes");
  EXPECT_EQ(RtSlurp(vendor / "include/tessarin_core.h"), "// h");
  EXPECT_EQ(fs::status(vendor / "libtessarin_core.so").permissions() & fs::perms::mask, fs::perms(0750));
  // A local build is not pinned: the install leaves the project without a lock.
  EXPECT_FALSE(fs::exists(project / "tessarin.lock"));

  struct Case {
    std::string name, sums, message;
  };
  // A well-formed digest of different bytes, so the first case fails on the comparison and not on
  // the syntax. The message shows the first 12 digits of each digest.
  std::string other = registry::testing::Sha256Hex("other");
  // The separator is exactly two spaces. A star after them is taken as part of the name, so that
  // case fails while hashing a file called "*libtessarin_core.so".
  const std::vector<Case> cases = {
      {"mismatch", other + "  libtessarin_core.so\n",
       "checksum verification failed: checksum mismatch for libtessarin_core.so: expected " + other.substr(0, 12) +
           ", got " + digest.substr(0, 12)},
      {"one space", digest + " libtessarin_core.so\n",
       "checksum verification failed: malformed SHA256SUMS line: \"" + digest + " libtessarin_core.so\""},
      {"binary-mode star", digest + "  *libtessarin_core.so\n", "checksum verification failed: hash *libtessarin_core.so"},
      {"climbing name", digest + "  ../../../app/tessarin.lock\n", "checksum verification failed: hash ../../../app"},
  };
  for (const auto& c : cases) {
    RtWrite(build / "SHA256SUMS", c.sums);
    r = Install();
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name << "\n" << r.err;
  }

  // Without a checksum file in the build: a warning and the Integrity row says so; the
  // list an earlier install left in the vendor tree does not count.
  fs::remove(build / "SHA256SUMS");
  // Guards the premise of the next check: without an old list in the vendor tree, the warning
  // would not show that the old list is ignored.
  ASSERT_TRUE(fs::exists(vendor / "SHA256SUMS"));
  r = Install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warn:   no SHA256SUMS in --from; installed without integrity check"));
  EXPECT_THAT(r.out, HasSubstr("not checked (no SHA256SUMS in --from)"));
}

TEST_F(RuntimeCmd, InstallReplacesDirectoriesAndKeepsLinksInside) {
  RtWrite(build / "lib/libcore.so.1", "real");
  fs::create_symlink("libcore.so.1", build / "lib/libcore.so");
  // One old file inside a directory the build also has, and one at the top level that the build
  // lacks: the first must go, the second must stay.
  RtWrite(vendor / "lib/stale.so", "old");
  RtWrite(vendor / "README.local", "mine");
  auto r = Install();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(vendor / "lib/stale.so")) << "a build directory replaces the old one whole";
  EXPECT_EQ(RtSlurp(vendor / "README.local"), "mine") << "files the build lacks stay";
  // Asserted, because read_symlink below throws on anything that is not a link. The target must be
  // copied as written, neither followed nor made absolute.
  ASSERT_TRUE(fs::is_symlink(vendor / "lib/libcore.so"));
  EXPECT_EQ(fs::read_symlink(vendor / "lib/libcore.so"), "libcore.so.1");

  // A link out of the copied directory is refused.
  fs::path out = home / "out";
  fs::create_directories(out);
  // Read from lib/, the first ".." reaches the build root and the second leaves it. Nothing exists
  // at that target, so the refusal must come from the path alone.
  fs::create_symlink("../../out", build / "lib/escape");
  r = Install();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("copy lib/: refusing symlink"));
  EXPECT_THAT(r.err, HasSubstr("target escapes destination"));
  fs::remove(build / "lib/escape");

  // A link planted at a destination file's name is replaced, not written through.
  fs::path victim = home / "victim";
  RtWrite(victim, "keep");
  RtWrite(build / "core.bin", "new core");
  // The build had no core.bin until now, so the name is still free in the vendor tree;
  // create_symlink would throw if it were taken.
  fs::create_symlink(victim, vendor / "core.bin");
  r = Install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(RtSlurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(vendor / "core.bin"));
  EXPECT_EQ(RtSlurp(vendor / "core.bin"), "new core");

  // The vendor directory itself as a link: nothing is copied there.
  fs::remove_all(project / "tessarin");
  // The parents are real directories, so the link is the last component of the destination and
  // nothing else can cause the refusal.
  fs::create_directories(project / "tessarin/vendor");
  fs::create_directory_symlink(out, vendor);
  r = Install();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("create vendor dir"));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(RuntimeCmd, InstallRefusals) {
  // Exit 2 marks a wrong command line, exit 1 an install that was understood but could not be
  // done. The flag is refused before the vendor directory is made.
  auto r = Install({"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out + r.err, HasSubstr("--json is not supported by 'tessarin runtime install'"));
  EXPECT_FALSE(fs::exists(vendor));

  r = Install();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("no artifacts found in " + build.string()));
  // An empty build is noticed only after the destination has been created, so an empty vendor
  // directory remains.
  EXPECT_TRUE(fs::is_directory(vendor));
  EXPECT_TRUE(fs::is_empty(vendor));

  r = Run({"runtime", "install", "--from", (home / "missing").string(), "--project", project.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("artifacts directory not found or not a dir: " + (home / "missing").string()));
  r = Run({"runtime", "install", "--from", build.string(), "--project", (home / "nope").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("project directory not found or not a dir: " + (home / "nope").string()));

  r = Run({"runtime", "install"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("required flag(s) \"from\" not set"));
}

TEST_F(RuntimeCmd, InstallRefusesABuildThatOverlapsTheDestination) {
  RtWrite(build / "libcore.so", "built");
  // Installs once so that the destination has content; the loop can then show that a refused run
  // left it unchanged.
  ASSERT_EQ(Install().exit_code, 0);
  RtWrite(vendor / "sub/inner.so", "inner");
  // Its path shares no prefix with the destination, so it is caught only if links are resolved
  // before the comparison.
  fs::create_directory_symlink(project, home / "app-link");
  // The project itself (it holds the destination), the destination, a directory inside
  // it, and a link leading to the project: each refused before anything is touched.
  for (const std::string& from : {std::string("."), std::string("tessarin"), std::string("tessarin/vendor/runtime"),
                                 std::string("tessarin/vendor/runtime/sub"), (home / "app-link").string()}) {
    // Without --project the working directory is the project, and the relative --from values are
    // read from there as well.
    auto r = Run({"runtime", "install", "--from", from});
    EXPECT_EQ(r.exit_code, 1) << from;
    EXPECT_THAT(r.err, HasSubstr("it is, holds or lies inside the destination " + vendor.string())) << from << r.err;
    EXPECT_EQ(RtSlurp(vendor / "libcore.so"), "built") << from;
    EXPECT_EQ(RtSlurp(vendor / "sub/inner.so"), "inner") << from;
    // Copying the project into its own destination would have put a tessarin directory here.
    EXPECT_FALSE(fs::exists(vendor / "tessarin")) << from;
  }
  // A fresh project: nothing is made for a refused build either.
  fs::path other = home / "other";
  fs::create_directories(other);
  // This build is empty too, and an empty build alone would leave a vendor directory behind, as
  // InstallRefusals shows. Finding none means the overlap is checked first.
  auto r = Run({"runtime", "install", "--from", other.string(), "--project", other.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(other / "tessarin"));
  // A sibling whose name merely begins like the destination's is no overlap.
  RtWrite(project / "tessarin/vendor/runtime2/x.so", "x");
  // "runtime2" starts with the text "runtime" but is another directory, so the overlap must be
  // decided by whole path components, not by a string prefix.
  r = Run({"runtime", "install", "--from", "tessarin/vendor/runtime2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(RtSlurp(vendor / "x.so"), "x");
}

}  // namespace
