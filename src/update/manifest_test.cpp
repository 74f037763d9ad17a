/*
 * Checks version order, the URL rule, artifact choice, both manifest forms, the redirect loop and
 * the cache file. Most rule tests are tables of inputs and expected results that print the input
 * on failure. The fetch tests install a FakeHost through httpc::ScopedTransport, so Fetch runs its
 * whole path while the answers come from a map. The cache tests work on real files in a temporary
 * directory, and the path test replaces home and environment with scoped objects.
 */
#include "update/manifest.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/testutil.h"

namespace update {
namespace {

// Gives a test its own directory and removes it with its contents at scope end, also after a
// failed ASSERT, which returns from the test and so still runs the destructor.
struct ManifestTempDir {
  std::string path;
  ManifestTempDir() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/tessarin-update-manifest-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ManifestTempDir() { std::filesystem::remove_all(path); }
};

// "1.2.3rc1" ends at the letter without any hyphen, and "VV2.0.1-rc.1" loses both prefix letters
// and its suffix. Missing parts read as zero.
TEST(Versions, NormalizeReadsThreeNumbers) {
  struct Case {
    const char* in;
    VersionParts want;
  } cases[] = {
      {"v1.2.3", {1, 2, 3}}, {"1.2", {1, 2, 0}},        {"1.2.3.4", {1, 2, 3}}, {"1.2.3rc1", {1, 2, 3}},
      {"1.x.5", {1, 0, 0}},  {"", {0, 0, 0}},           {"VV2.0.1-rc.1", {2, 0, 1}}, {"3.4.5+build.7", {3, 4, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeVersion(c.in), c.want) << c.in;
}

// Pairs listed in both directions show ties: both rc.1 against rc.2 and rc.2 against rc.1 give
// false. "0.9.9" is older than "1.0.0-beta" because a suffix matters only when the numbers are
// equal.
TEST(Versions, CompareOrdersNumbersThenSuffix) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"1.2.3", "1.2.4", true},       {"1.2.4", "1.2.3", false},      {"1.9.0", "1.10.0", true},
      {"v1.2.3", "1.2.3", false},     {"1.2.3", "v1.2.3", false},     {"1.5.0-rc.1", "1.5.0", true},
      {"1.5.0+build", "1.5.0", true}, {"1.5.0", "1.5.0-rc.1", false}, {"1.5.0-rc.2", "1.5.0-rc.1", false},
      {"1.5.0-rc.1", "1.5.0-rc.2", false}, {"2.0.0", "10.0.0", true}, {"0.9.9", "1.0.0-beta", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.older) << c.a << " < " << c.b;
}

TEST(ManifestURLRule, AllowsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    const char* error;  // empty: allowed
  } cases[] = {
      {"https://dl.example.com/m.json", ""},
      {"HTTPS://dl.example.com/m.json", ""},
      {"http://127.0.0.1:8080/m.json", ""},
      {"http://127.9.9.9/m.json", ""},
      {"http://localhost/m.json", ""},
      {"http://[::1]:9/m.json", ""},
      {"http://example.invalid/m.json",
       "insecure http manifest URL not allowed (host \"example.invalid\"); HTTPS is required"},
      {"http://user@evil.example/m.json",
       "insecure http manifest URL not allowed (host \"evil.example\"); HTTPS is required"},
      {"http://127.0.0.1.evil.example/m.json",
       "insecure http manifest URL not allowed (host \"127.0.0.1.evil.example\"); HTTPS is required"},
      {"ftp://dl.example.com/m.json", "unsupported manifest URL scheme \"ftp\"; HTTPS is required"},
      {"/just/a/path", "unsupported manifest URL scheme \"\"; HTTPS is required"},
  };
  for (const auto& c : cases) {
    // An allowed URL returns the empty error, whose message must equal "".
    EXPECT_EQ(RequireSecureManifestURL(c.url).Message(), c.error) << c.url;
  }
  // The space is no valid scheme character, so this takes the malformed branch and not the
  // unsupported-scheme one.
  EXPECT_TRUE(RequireSecureManifestURL("ht tp://x/").Message().starts_with("invalid manifest URL: "));
}

// The platform half covers trimming, letter case and the three architecture spellings, then near
// misses. The name half covers what may follow the tag.
TEST(ArtifactChoice, PlatformAndFileNameRules) {
  EXPECT_TRUE(MatchesPlatform(" Linux ", "X86_64"));
  EXPECT_TRUE(MatchesPlatform("linux", "x64"));
  EXPECT_TRUE(MatchesPlatform("linux", "amd64"));
  EXPECT_FALSE(MatchesPlatform("linux", "arm64"));
  EXPECT_FALSE(MatchesPlatform("windows", "amd64"));
  EXPECT_FALSE(MatchesPlatform("unknown", "amd64"));
  EXPECT_FALSE(MatchesPlatform("", ""));

  struct Case {
    const char* path;
    bool match;
  } names[] = {
      {"tessarin_1.4.0_linux_amd64.tar.gz", true},
      {"/x/y/TESSARIN_1.4.0_LINUX_AMD64.zip", true},
      {"tessarin_linux_amd64-musl.tgz", true},
      {"tessarin_linux_amd64", true},
      {"tessarin_linux_amd64v3.tar.gz", false},
      {"linux_amd64/tessarin.tar.gz", false},  // the tag must be in the file's own name
      {"  ", false},
  };
  for (const auto& c : names) EXPECT_EQ(MatchesArtifactFilename(c.path), c.match) << c.path;
}

// The version directory replaces "latest", the channel directory, rather than going below it.
TEST(ArtifactChoice, URLsResolveAgainstTheVersionDirectory) {
  const std::string m = "https://dl.example.com/tessarin-cli/latest/manifest.json";
  EXPECT_EQ(VersionBaseURL(m, "1.4.0"), "https://dl.example.com/tessarin-cli/v1.4.0/");
  EXPECT_EQ(VersionBaseURL(m, ""), "");
  // With no slash there is no directory to replace, so the base is empty.
  EXPECT_EQ(VersionBaseURL("manifest.json", "1.4.0"), "");
  EXPECT_EQ(ResolveArtifactURL(m, "1.4.0", "//tessarin_1.4.0_linux_amd64.tar.gz"),
            "https://dl.example.com/tessarin-cli/v1.4.0/tessarin_1.4.0_linux_amd64.tar.gz");
  EXPECT_EQ(ResolveArtifactURL(m, "1.4.0", "https://cdn.example.com/a.tgz"), "https://cdn.example.com/a.tgz");
  // Without a version there is no version directory: the manifest's own directory.
  EXPECT_EQ(ResolveArtifactURL(m, "", "/a.tgz"), "https://dl.example.com/tessarin-cli/latest/a.tgz");
  // Neither a version nor a directory is available, so the path comes back unchanged.
  EXPECT_EQ(ResolveArtifactURL("m.json", "", "a.tgz"), "a.tgz");
}

TEST(ManifestParse, DistFormPicksTheFirstLinuxArchive) {
  const std::string url = "https://dl.example.com/tessarin-cli/latest/manifest.json";
  auto m = ParseManifest(R"({"schema":"tessarin.dist.manifest.v1","package":{"name":"tessarin-cli","version":"1.4.0"},
    "artifacts":[
      {"platform":"windows","arch":"amd64","path":"/tessarin_1.4.0_windows_amd64.zip","sha256":"aa"},
      {"platform":"linux","arch":"x86_64","path":"/tessarin_1.4.0_linux_amd64.deb","sha256":"bb"},
      {"platform":"linux","arch":"x86_64","path":"/tessarin_1.4.0_linux_amd64.tar.gz","sha256":"CC"},
      {"platform":"linux","arch":"amd64","path":"/second.zip","sha256":"dd"}]})",
                         url);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "1.4.0");
  // The digest keeps its published letter case; parsing does not normalize it.
  EXPECT_EQ(m->SHA256, "CC");
  EXPECT_EQ(m->URL, "https://dl.example.com/tessarin-cli/v1.4.0/tessarin_1.4.0_linux_amd64.tar.gz");

  // No artifact for this platform is a success with an empty URL, not an error.
  auto none = ParseManifest(
      R"({"schema":"tessarin.dist.manifest.v1","package":{"version":"1.4.0"},"artifacts":[{"platform":"darwin","arch":"arm64","path":"a.zip"}]})",
      url);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Version, "1.4.0");
  EXPECT_EQ(none->URL, "");
  EXPECT_EQ(none->SHA256, "");
}

TEST(ManifestParse, SimpleFormAndErrors) {
  // The manifest URL is empty here because the simple form does not use it to resolve anything.
  auto m = ParseManifest(R"({"version":"v2.0.0","url":"tessarin.tgz","sha256":"ab","published_at":"2026-01-02T03:04:05Z"})", "");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->URL, "tessarin.tgz");  // the simple form's URL is used as published
  EXPECT_EQ(lib::FormatRFC3339(m->PublishedAt), "2026-01-02T03:04:05Z");

  struct Case {
    const char* body;
    const char* prefix;
  } bad[] = {
      {R"({"schema":"tessarin.dist.manifest.v1","package":{}})", "dist manifest missing package.version"},
      {R"({"channel":"latest"})", "manifest missing version field"},
      {"{\"version\":", "parse manifest: "},
      {R"({"version":1})", "parse manifest: "},
  };
  for (const auto& c : bad) {
    auto r = ParseManifest(c.body, "");
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared, which leaves the wording of the JSON parser's own message
    // free to change.
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
}

// A fake download host: answers by URL.
struct FakeHost {
  std::map<std::string, httpc::Response> answers;
  // Filled before the lookup, so requests that end in a transport failure are listed too.
  std::vector<std::string> asked;
  // The returned function holds a pointer to this object, so the host must outlive the transport.
  // The tests declare the host first, and it is therefore destroyed last.
  httpc::DoFunc Func() {
    return [this](const httpc::Request& r) -> lib::Result<httpc::Response> {
      asked.push_back(r.url);
      // Runs on every hop, so a redirect that lost the 256 KiB body limit would fail here.
      EXPECT_EQ(r.max_body, 256u * 1024);
      auto it = answers.find(r.url);
      // A URL without an answer acts as a host that cannot be reached, not as a 404.
      if (it == answers.end()) return lib::Fail(httpc::TransportError("connection refused", false));
      return it->second;
    };
  }
};

httpc::Response Redirect(std::string to) {
  httpc::Response r;
  r.status = 302;
  r.headers = {{"Location", std::move(to)}};
  return r;
}

// Paths /0 to /8 redirect and /9 answers, which makes ten requests and nine redirects, the most
// allowed. The Location values are relative, so resolving them is tested as well.
TEST(ManifestFetch, FollowsNineRedirectsAndRechecksEach) {
  FakeHost host;
  for (int i = 0; i < 9; ++i) host.answers[fmt::format("https://h/{}", i)] = Redirect(fmt::format("/{}", i + 1));
  host.answers["https://h/9"] = httpc::Response{200, {}, R"({"version":"1.0.0"})", false};
  httpc::ScopedTransport t(host.Func());
  auto ok = Fetch({}, "https://h/0");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Version, "1.0.0");

  // Now the tenth answer redirects too, which is one more than the loop follows.
  host.answers["https://h/9"] = Redirect("/10");
  auto ten = Fetch({}, "https://h/0");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(), "request: stopped after 10 redirects");

  host.answers["https://h/0"] = Redirect("http://plain.example/m.json");
  // Cleared so that the count below covers this fetch alone.
  host.asked.clear();
  auto insecure = Fetch({}, "https://h/0");
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(insecure.error().Message().starts_with("request: insecure redirect: insecure http manifest URL"))
      << insecure.error().Message();
  EXPECT_EQ(host.asked.size(), 1u);  // the plain-http target was never asked
}

TEST(ManifestFetch, StatusAndTransportFailures) {
  FakeHost host;
  host.answers["https://h/404"] = httpc::Response{404, {}, "nope", false};
  httpc::ScopedTransport t(host.Func());
  EXPECT_EQ(Fetch({}, "https://h/404").error().Message(), "manifest https://h/404 returned status 404");
  EXPECT_TRUE(Fetch({}, "https://h/down").error().Message().starts_with("request: "));
  // Refused before any traffic.
  EXPECT_FALSE(Fetch({}, "http://example.invalid/m.json"));
  // The 404 and the unreachable URL were asked; the plain http one left no entry.
  EXPECT_EQ(host.asked.size(), 2u);
}

TEST(UpdateCache, PathFollowsXdgThenHome) {
  config::ScopedHome home(std::string("/home/u"));
  {
    config::ScopedEnv env(lib::testing::Env({{"XDG_CACHE_HOME", "/x/cache"}}));
    EXPECT_EQ(CachePath(), "/x/cache/tessarin/update-check.json");
  }
  {
    // A relative XDG_CACHE_HOME is ignored, and the path falls back to the one under home.
    config::ScopedEnv env(lib::testing::Env({{"XDG_CACHE_HOME", "relative"}}));
    EXPECT_EQ(CachePath(), "/home/u/.cache/tessarin/update-check.json");
  }
  config::ScopedEnv env(lib::testing::Env({}));
  EXPECT_EQ(CachePath(), "/home/u/.cache/tessarin/update-check.json");
  // With the environment still empty and no home either, no location is left.
  config::ScopedHome none(std::nullopt);
  EXPECT_EQ(CachePath(), "");
}

TEST(UpdateCache, RoundTripAndInvalidation) {
  ManifestTempDir dir;
  // The "sub" directory does not exist yet, so WriteCache has to create it.
  std::string path = dir.path + "/sub/update-check.json";
  Manifest m;
  m.Version = "1.4.0";
  m.URL = "https://h/a.tgz";
  // A lib::Error is false when there is no error, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteCache(path, "https://h/m.json", m));
  std::string text = lib::testing::ReadText(path);
  EXPECT_FALSE(text.ends_with("\n"));
  // The manifest has no date, so the zero time is stored; the read below must turn it back into
  // zero.
  EXPECT_NE(text.find("\"published_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;

  auto r = ReadCache(path, "https://h/m.json");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(r->manifest->Version, "1.4.0");
  EXPECT_TRUE(r->manifest->PublishedAt.IsZero());
  EXPECT_FALSE(r->checked_at.IsZero());

  // Another manifest URL (a changed TESSARIN_DIST_URL) is no entry; no URL asks for any.
  EXPECT_FALSE(ReadCache(path, "https://other/m.json")->manifest);
  // An empty URL matches whatever URL the entry was stored under.
  EXPECT_TRUE(ReadCache(path, "")->manifest);

  { std::ofstream(path) << "{not json"; }
  auto broken = ReadCache(path, "https://h/m.json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse cache: "));

  { std::ofstream(path) << R"({"manifest":{"version":""},"manifest_url":"https://h/m.json"})"; }
  // The file parses, but its empty version makes it no entry instead of an error.
  EXPECT_FALSE(ReadCache(path, "https://h/m.json")->manifest);

  ASSERT_FALSE(ClearCache(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(ClearCache(path));  // already gone is fine
  // After clearing, the missing file reads as no entry even when any URL is accepted.
  EXPECT_FALSE(ReadCache(path, "")->manifest);
}

}  // namespace
}  // namespace update
