// The shared libraries a command maps, as the dynamic loader reports them: commands that
// make no network call, touch no keyring and read no archive load none of the heavy
// libraries, which come with dlopen on first use only. No timing here: bench/startup.sh
// measures the cost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// The loader's own account of every object it maps, at start and on each dlopen, written
// to <prefix>.<pid> for each process: lines such as
// "   1234:\tfile=libc.so.6 [0];  needed by /path/tessarin [0]". Only the program's own
// listing counts (the one naming it as the object that needs its libraries); a program it
// runs, such as git, maps what it maps.
std::set<std::string> LoadedLibraries(const fs::path& dir, const std::string& prefix) {
  const std::string ours = "needed by " + e2e::Binary() + " ";
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with(prefix + ".")) continue;
    std::ifstream in(entry.path());
    std::set<std::string> names;
    bool program = false;
    std::string line;
    while (std::getline(in, line)) {
      program = program || line.find(ours) != std::string::npos;
      auto at = line.find("\tfile=");
      if (at == std::string::npos) continue;
      at += 6;
      auto end = line.find(' ', at);
      if (end == std::string::npos) continue;
      names.insert(fs::path(line.substr(at, end - at)).filename().string());
    }
    if (program) out.insert(names.begin(), names.end());
  }
  return out;
}

std::string Joined(const std::set<std::string>& libs) {
  std::ostringstream s;
  for (const auto& l : libs) s << l << ' ';
  return s.str();
}

// Name prefixes of the libraries that only a network call, TLS, a signature, the keyring or
// an archive needs (loaded on first use), and of those linked into the program itself
// (never mapped).
constexpr const char* kHeavy[] = {"libcurl",    "libsecret",   "libglib",    "libgio", "libgobject", "libarchive",
                                  "libprotobuf", "libnghttp2", "libssh",     "libssl", "libcrypto"};
constexpr const char* kBuiltIn[] = {"libfmt", "libutf8proc", "libfyaml",  "libre2",
                                    "libz.",  "libpng",      "libsodium", "libnettle"};

struct Case {
  const char* name;
  std::vector<std::string> args;
};

class LoaderListing : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  int runs = 0;

  // The file names of the objects mapped by one run of the program with these arguments.
  std::set<std::string> Mapped(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    fs::path logs = home / ("ld-debug-" + std::to_string(++runs));
    fs::create_directories(logs);
    e2e::Options o;
    o.env = {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (logs / "ld").string()}};
    o.stdin_text = stdin_text;
    auto r = e2e::Run(home, args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return LoadedLibraries(logs, "ld");
  }
};

bool AnyStartsWith(const std::set<std::string>& libs, std::string_view prefix) {
  return std::any_of(libs.begin(), libs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class StartupLibraries : public LoaderListing, public ::testing::WithParamInterface<Case> {};

TEST_P(StartupLibraries, MapsNoHeavyLibrary) {
  auto libs = Mapped(GetParam().args);
  // The listing is real: the C library is always there, so an empty or unread listing
  // cannot pass for a clean one.
  EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
  for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
  for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << own << " mapped; all: " << Joined(libs);
}

INSTANTIATE_TEST_SUITE_P(Commands, StartupLibraries,
                         ::testing::Values(Case{"version", {"version"}}, Case{"help_json", {"help", "--json"}},
                                           Case{"config_show", {"config", "show"}}, Case{"env", {"env"}},
                                           Case{"env_json", {"env", "--json"}},
                                           Case{"mock_list_scenarios", {"mock", "list-scenarios", "--json"}},
                                           Case{"orvi_version", {"orvi", "version", "--json"}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A library that arrives by dlopen shows in the same listing (the profiler is loaded that
// way when a profile is asked for), so the heavy libraries cannot come in unseen either.
TEST_F(LoaderListing, SeesALibraryLoadedOnFirstUse) {
  auto plain = Mapped({"version"});
  EXPECT_FALSE(AnyStartsWith(plain, "libprofiler")) << Joined(plain);

  auto profiled = Mapped({"version", "--cpu-profile", (home / "cpu.prof").string()});
  EXPECT_TRUE(AnyStartsWith(profiled, "libprofiler")) << Joined(profiled);
}

// A schema command that stops before any request (the file is there already) maps no
// HTTP library.
TEST_F(LoaderListing, SchemaInitOnAnExistingFileMapsNoHeavyLibrary) {
  std::ofstream(home / "zxm-schema.yaml") << "schema: zxm-schema/1\n";
  auto libs = Mapped({"zxm", "init", "--app", "app_1"});
  EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
  for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
}

// Every agent tool call starts the guard's hook: a shell check, a file edit and a prompt
// with a secret in it map no heavy library either, nor do Cursor's and Droid's calls.
TEST_F(LoaderListing, GuardHookMapsNoHeavyLibrary) {
  fs::create_directories(home / ".tessarin/guard");
  std::ofstream(home / ".tessarin/guard/rules.yaml")
      << "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n";
  for (const std::string payload : {
           R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":"/tmp","tool_name":"Bash",)"
           R"("tool_input":{"command":"git push --force origin main"},"tool_use_id":"t1"})",
           R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":"/tmp","tool_name":"Write",)"
           R"("tool_input":{"file_path":"a.txt","content":"x"},"tool_use_id":"t2"})",
           R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"key AKIAIOSFODNN7EXAMPLE"})",
       }) {
    auto libs = Mapped({"guard", "hook"}, payload);
    EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
    for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
    for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << own << " mapped; all: " << Joined(libs);
  }
  for (const auto& [host, payload] : std::vector<std::pair<std::string, std::string>>{
           {"cursor", R"({"hook_event_name":"beforeShellExecution","conversation_id":"c1","generation_id":"g1",)"
                      R"("command":"rm -rf /tmp/x","cwd":"/tmp"})"},
           {"droid", R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":"/tmp","tool_name":"ApplyPatch",)"
                     R"("tool_input":{"patch":"*** Add File: a.txt\n"}})"},
       }) {
    auto libs = Mapped({"guard", "hook", "--host", host}, payload);
    EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
    for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
    for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << own << " mapped; all: " << Joined(libs);
  }
}

// An agent starts the MCP server once a session: its start and the tools that make no
// network call map no heavy library.
TEST_F(LoaderListing, MCPServeMapsNoHeavyLibrary) {
  std::string session;
  for (const char* line : {
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tessarin_version"}})",
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tessarin_env","arguments":{}}})",
           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"tessarin_mock_list_scenarios"}})",
           R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tessarin_explain","arguments":{"topic":"hr"}}})",
       }) {
    session += std::string(line) + "\n";
  }
  auto libs = Mapped({"mcp", "serve"}, session);
  EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
  for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
  for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << own << " mapped; all: " << Joined(libs);
}

// The facts hook runs for every event of an agent with facts on: a tool call, a prompt,
// a result and a session's end in a checkout map no heavy library either.
TEST_F(LoaderListing, FactsHookMapsNoHeavyLibrary) {
  fs::create_directories(home / ".tessarin/guard");
  fs::create_directories(home / "repo/.git");
  std::ofstream(home / ".tessarin/guard/consent.json") << R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})";
  std::ofstream(home / ".tessarin/guard/facts.salt") << std::string(64, 'a');
  std::ofstream(home / "repo/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(home / "repo/.git/config") << "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n";
  const std::string cwd = R"("session_id":"s1","cwd":")" + (home / "repo").string() + R"(",)";
  for (const std::string members : {
           R"("hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"src/a.go"})",
           R"("hook_event_name":"UserPromptSubmit","prompt":"fix the bug in a.go")",
           R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"go test ./..."},)"
           R"("tool_response":{"stdout":"ok  \tpkg\t1s\n","stderr":""})",
           R"("hook_event_name":"SessionEnd")",
       }) {
    auto libs = Mapped({"velmora", "telemetry", "facts", "hook"}, "{" + cwd + members + "}");
    EXPECT_TRUE(libs.contains("libc.so.6")) << Joined(libs);
    for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << heavy << " mapped; all: " << Joined(libs);
    for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << own << " mapped; all: " << Joined(libs);
  }
  EXPECT_FALSE(fs::is_empty(home / ".tessarin/guard/outbox"));
}

// Every platform command reads the token store: a signed-in `guard status --json` opens
// credentials.enc with the cipher linked into the program, and maps no heavy library,
// whether it seals an older plain record first or reads the sealed one.
TEST_F(LoaderListing, SignedInGuardStatusMapsNoHeavyLibrary) {
  fs::create_directories(home / ".tessarin");
  fs::permissions(home / ".tessarin", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(home / ".tessarin/credentials.json")
      << R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer",)"
      << R"("expires_at":"2099-01-01T00:00:00Z","stored_at":"2026-01-01T00:00:00Z"})";
  fs::permissions(home / ".tessarin/credentials.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  for (const char* pass : {"sealing the plain record", "reading the sealed store"}) {
    auto libs = Mapped({"guard", "status", "--json"});
    EXPECT_TRUE(fs::exists(home / ".tessarin/credentials.enc")) << pass;
    EXPECT_TRUE(libs.contains("libc.so.6")) << pass << ": " << Joined(libs);
    for (const char* heavy : kHeavy) EXPECT_FALSE(AnyStartsWith(libs, heavy)) << pass << ": " << heavy << " mapped";
    for (const char* own : kBuiltIn) EXPECT_FALSE(AnyStartsWith(libs, own)) << pass << ": " << own << " mapped";
  }
  auto r = e2e::Run(home, {"guard", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"("signed_in": true)"), std::string::npos) << r.out;
}

}  // namespace
