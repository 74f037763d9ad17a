// The orvi commands through the program, against the fake platform, keyring disabled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using ::testing::HasSubstr;
using ::testing::Not;

httpc::testing::Answer OrviReply(int status, std::string body) { return httpc::testing::Reply(status, std::move(body)); }

// The reply is itself a fenced JSON block with a reply field inside, so one answer serves two
// checks: text output must unwrap it to Hello, and --json must hand back the fence untouched. In
// the raw string, \" and \n are JSON escapes that reach the program as two characters, not C++
// escapes.
const char* const kOrviChatAnswer =
    R"({"reply":"```json\n{\"reply\":\"Hello\"}\n```","session_id":"sess_1","persona":"coach",)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12},)"
    R"("model":{"id":"m-1","capability_tier":"standard","fallback":false}})";

// GoogleTest builds a new fixture object for each test, so files, sign-in state and scripted
// answers don't carry over between tests. Within one test, successive runs share the same home and
// the same fake.
class OrviE2E : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Initialised from tmp, so tmp has to stay declared above it. canonical resolves symbolic links
  // and throws if the directory doesn't exist yet.
  fs::path home = fs::canonical(tmp.path());
  FakePlatform fake;

  // Credentials that get a chat request sent. The secret here must match the key given to
  // OpensslHMAC when a test recomputes a signature.
  std::map<std::string, std::string> AppEnv() {
    return {{"TESSARIN_API_KEY", "tsk_live_abc"}, {"TESSARIN_SIGNING_SECRET", "s"}};
  }
  // Runs the program once in the shared home, pointed at the fake platform. Without an input
  // argument stdin is empty, and without env the run gets no Orvi credentials from here.
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string input = {},
                  fs::path cwd = {}) {
    e2e::Options o;
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    // Applied after the defaults so that a test can replace them: passing TESSARIN_API_URL here
    // sends that run to another address than the fake.
    for (auto& [k, v] : env) o.env[k] = v;
    o.stdin_text = std::move(input);
    o.cwd = std::move(cwd);
    return e2e::Run(home, args, o);
  }
  static lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
  // Leaves the sign-in in home, where later runs of the same test find it. The org_id claim org_9
  // is what the personas test expects back as X-Org-ID. A failed ASSERT here returns from this
  // helper, not from the calling test.
  void SignIn() {
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string token = MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"org_9","iat":)" + std::to_string(now) + "}");
    auto r = Run({"login", "--ci-token", token});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // HMAC-SHA256 by the openssl tool, independent of the program's own code.
  std::string OpensslHMAC(const std::string& key, const std::string& data) {
    e2e::Options o;
    o.stdin_text = data;
    // The key goes in as an argument and the data through stdin, so the body's quotes and line
    // breaks need no quoting.
    auto r = e2e::RunProgram("openssl", home, {"dgst", "-sha256", "-hmac", key}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The digest follows the last "= " of the output, whatever label comes before it. Skipping
    // those two characters and taking 64 hex digits gives the 32-byte digest without its line end.
    // With no match the result is empty.
    auto eq = r.out.rfind("= ");
    return eq == std::string::npos ? std::string() : r.out.substr(eq + 2, 64);
  }
};

TEST_F(OrviE2E, ChatCredentialsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string title;
  };
  // An expected message goes with each combination of the two variables. In the swapped case both
  // are set, so what is reported is the shape of the key, not a missing value.
  const Case cases[] = {
      {"nothing", {}, "Orvi chat needs an API key and its signing secret."},
      {"key only", {{"TESSARIN_API_KEY", "tsk_live_abc"}}, "The signing secret is missing."},
      {"secret only", {{"TESSARIN_SIGNING_SECRET", "s"}}, "The API key is missing."},
      {"swapped", {{"TESSARIN_API_KEY", "s"}, {"TESSARIN_SIGNING_SECRET", "tsk_live_abc"}},
       "That doesn't look like a Tessarin API key."},
  };
  for (const Case& c : cases) {
    auto r = Run({"orvi", "chat", "hi", "--json"}, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out << r.err;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-ORVI-KEY") << c.name;
    EXPECT_EQ(v["message"], c.title) << c.name;
  }
  // The key is supplied so that the unreadable file is the one thing left to complain about; nope
  // is never created.
  auto missing = Run({"orvi", "chat", "hi", "--signing-secret-file", (home / "nope").string()},
                     {{"TESSARIN_API_KEY", "tsk_live_abc"}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("Couldn't read the signing secret file"));
  EXPECT_THAT(missing.err, HasSubstr("no such file or directory"));
  // A file far larger than any secret is the wrong file, and is not read whole.
  std::ofstream(home / "big") << std::string(70 << 10, 'x');
  auto big = Run({"orvi", "chat", "hi", "--signing-secret-file", (home / "big").string()}, {{"TESSARIN_API_KEY", "tsk_live_abc"}});
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_THAT(big.err, HasSubstr("larger than"));
  // Covers every run above, since the fake keeps its record for the whole test.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(OrviE2E, SignedChatRequestAndReplyFormatting) {
  // One scripted answer is used up per request, so the two here and the one below feed the three
  // runs in turn.
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, kOrviChatAnswer));
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, kOrviChatAnswer));
  auto text = Run({"orvi", "chat", "hi"}, AppEnv());
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "Hello\n");
  // Holds for any stderr text in which no line ends in the letter s.
  EXPECT_THAT(text.err, Not(HasSubstr("s\n")));

  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, kOrviChatAnswer));
  auto quiet = Run({"orvi", "chat", "hi", "--quiet"}, AppEnv());
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");

  // With both flags, --json wins: --quiet alone printed nothing above, but here the document must
  // still appear.
  auto json = Run({"orvi", "chat", "hi", "--json", "--quiet"}, AppEnv());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto v = JSON(json.out);
  // The keys are gathered in the order they were printed and compared as a vector, so a reordered
  // field fails as surely as a missing one. latency_ms may be absent, but when present it has to
  // sit between tokens_out and model.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"persona", "reply", "session_id", "mode", "tokens_in", "tokens_out"};
  if (v.contains("latency_ms")) want.push_back("latency_ms");
  want.push_back("model");
  EXPECT_EQ(keys, want) << json.out;
  EXPECT_EQ(v["reply"], "```json\n{\"reply\":\"Hello\"}\n```");
  EXPECT_EQ(v["mode"], "cloud_only");
  EXPECT_EQ(v["tokens_in"], 5);
  EXPECT_EQ(v["model"]["id"], "m-1");

  auto got = fake.Requests("POST", "/orvi/v1/chat");
  // Fatal, because the records are indexed further down.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& rec : got) {
    EXPECT_EQ(rec.Header("X-API-Key"), "tsk_live_abc");
    EXPECT_EQ(rec.Header("Authorization"), "");
    EXPECT_EQ(rec.Header("X-Tessarin-Sig-Version"), "hmac");
    std::string ts = rec.Header("X-Tessarin-Timestamp");
    // An empty string would pass the digits check below, since find_first_not_of finds nothing in
    // it either.
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
    std::string nonce = rec.Header("X-Tessarin-Nonce");
    // 32 lowercase hex digits, which is 16 bytes.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    // The signed data is the timestamp digits followed directly by the body bytes, with no
    // separator, and the nonce is not part of it. The raw body has to be used: parsing and
    // printing it again could change bytes and so the digest.
    EXPECT_EQ(rec.Header("X-Tessarin-Signature"), OpensslHMAC("s", ts + rec.body));
    auto body = JSON(rec.body);
    EXPECT_EQ(body["message"], "hi");
    // No run here passed --mode, so this is the default value.
    EXPECT_EQ(body["execution_mode"], "cloud_only");
  }
  // Both runs sent the same message and may share a timestamp, so the nonce is what must tell them
  // apart.
  EXPECT_NE(got[0].Header("X-Tessarin-Nonce"), got[1].Header("X-Tessarin-Nonce"));
}

TEST_F(OrviE2E, ChatArgumentsPersonaModeAndSecretFile) {
  std::ofstream(home / "secret.txt") << "filesecret\n";
  for (int i = 0; i < 4; ++i) fake.Script("POST", "/orvi/v1/chat", OrviReply(200, R"({"reply":"ok"})"));
  std::map<std::string, std::string> env = {{"TESSARIN_API_KEY", "tsk_live_abc"}, {"TESSARIN_SIGNING_SECRET", "envsecret"}};
  // Two positional words are persona, then message. A name with dots is sent as persona_id, a
  // plain one such as coach as persona, and local-first becomes local_first on the wire.
  ASSERT_EQ(Run({"orvi", "chat", "focus.coach.v1", "hi", "--mode", "local-first"}, env).exit_code, 0);
  // A mode the program doesn't know is passed on as typed, capital letter included.
  ASSERT_EQ(Run({"orvi", "chat", "coach", "hi", "--mode", "Turbo"}, env).exit_code, 0);
  // --persona beats the positional persona, and an empty --mode counts as not given, so the body
  // carries cloud_only.
  ASSERT_EQ(Run({"orvi", "chat", "coach", "hi", "--persona", "other.v2", "--mode", ""}, env).exit_code, 0);
  // A single positional word is the message, so neither persona field may appear in the body.
  ASSERT_EQ(Run({"orvi", "chat", "hi", "--signing-secret-file", (home / "secret.txt").string()}, env).exit_code, 0);
  auto got = fake.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(got.size(), 4u);
  // Each run ends before the next starts, so the index of a record is the order of its run.
  auto b0 = JSON(got[0].body), b1 = JSON(got[1].body), b2 = JSON(got[2].body), b3 = JSON(got[3].body);
  EXPECT_EQ(b0["persona_id"], "focus.coach.v1");
  EXPECT_FALSE(b0.contains("persona"));
  EXPECT_EQ(b0["execution_mode"], "local_first");
  EXPECT_EQ(b1["persona"], "coach");
  EXPECT_EQ(b1["execution_mode"], "Turbo");
  EXPECT_EQ(b2["persona_id"], "other.v2");
  EXPECT_EQ(b2["execution_mode"], "cloud_only");
  EXPECT_FALSE(b3.contains("persona_id") || b3.contains("persona"));
  // The file wins over the variable, and its line end is not part of the secret.
  EXPECT_EQ(got[3].Header("X-Tessarin-Signature"), OpensslHMAC("filesecret", got[3].Header("X-Tessarin-Timestamp") + got[3].body));
}

TEST_F(OrviE2E, ChatFailuresMapToCodes) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    int exit;
  };
  // The status alone doesn't settle the result: a 403 is a scope error with exit 1 when the body's
  // code says so, otherwise exit 3. The 401 pair works the same way, with the code nested under
  // error. An empty body must still map to a code.
  const Case cases[] = {
      {403, R"({"code":"insufficient_scope","message":"no scope"})", "KQ-ORVI-SCOPE", 1},
      {403, R"({"message":"plan"})", "KQ-ORVI-403", 3},
      {401, R"({"error":{"code":"SIGNATURE_INVALID"}})", "KQ-ORVI-SIG", 1},
      {401, "", "KQ-AUTH-001", 3},
      {404, "", "KQ-ORVI-404", 4},
      {429, "", "KQ-ORVI-429", 1},
      {503, "", "KQ-ORVI-500", 1},
  };
  // Answers are queued in the order the loop below uses them. A run that sent a second request
  // would take the next case's answer and shift the cases after it.
  for (const Case& c : cases) fake.Script("POST", "/orvi/v1/chat", OrviReply(c.status, c.body));
  for (const Case& c : cases) {
    auto r = Run({"orvi", "chat", "hi", "--json"}, AppEnv());
    EXPECT_EQ(r.exit_code, c.exit) << c.status << " " << c.body << r.out;
    EXPECT_EQ(JSON(r.out)["error_code"], c.code) << c.status << " " << c.body;
  }
  auto scope = JSON(Run({"orvi", "chat", "hi", "--json"}, AppEnv()).out);  // no answer left: 501
  EXPECT_EQ(scope["message"], "Orvi API request failed (HTTP 501).");

  auto env = AppEnv();
  // Loopback over plain http gets past the address check and fails at the connection, hence a
  // network code and exit 5.
  env["TESSARIN_API_URL"] = "http://127.0.0.1:1";
  auto down = Run({"orvi", "chat", "hi", "--json"}, env);
  EXPECT_EQ(down.exit_code, 5) << down.out;
  EXPECT_EQ(JSON(down.out)["error_code"], "KQ-NET-004");

  // Plain http to a host that isn't loopback is refused as a configuration error, not reported as
  // a network failure.
  env["TESSARIN_API_URL"] = "http://orvi.example";
  auto plain = Run({"orvi", "chat", "hi", "--json"}, env);
  EXPECT_EQ(JSON(plain.out)["error_code"], "KQ-CFG-HTTPS") << plain.out;

  // A line break in a value meant for a header is a usage error, exit 2, rather than a second
  // header.
  auto header = Run({"orvi", "chat", "hi", "--json", "--project", "p\nX-Evil: 1"}, AppEnv());
  EXPECT_EQ(header.exit_code, 2) << header.out;
}

TEST_F(OrviE2E, MessageRequiredWithoutATerminal) {
  for (std::vector<std::string> args : {std::vector<std::string>{"orvi", "chat", "--json"},
                                        std::vector<std::string>{"orvi", "chat", "--no-repl"}}) {
    auto r = Run(args, AppEnv());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Both streams are searched together, so the check holds wherever the error is printed, with
    // --json or without.
    EXPECT_THAT(r.out + r.err, HasSubstr("KQ-ORVI-001"));
    EXPECT_THAT(r.out + r.err, HasSubstr("Message is required"));
  }
  // An agent never gets the REPL: the bare group prints its help, chat wants a message.
  auto env = AppEnv();
  env["CLAUDECODE"] = "1";
  // The piped line would be a message if the REPL were reading; the empty request list at the end
  // shows that it was not taken as one.
  auto agent = Run({"orvi", "chat"}, env, "hi\n");
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_THAT(agent.out + agent.err, HasSubstr("KQ-ORVI-001"));
  auto help = Run({"orvi"}, env, "hi\n");
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("personas"));
  // Run without the agent variable, so here it is --json that keeps the bare group from starting
  // the REPL.
  auto json = Run({"orvi", "--json"}, AppEnv(), "hi\n");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(OrviE2E, ReplDrivenByPipedInput) {
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, kOrviChatAnswer));
  fake.Script("POST", "/orvi/v1/chat", OrviReply(500, "boom"));
  // In turn: no session yet, a persona command without its argument, an unknown command, a message
  // answered 200, the session it opened, a message answered 500, a reset, and no session again.
  auto r = Run({"orvi"}, AppEnv(), "/session\n/persona\n/help\nhi\n/session\nagain\n/new\n/session\n/q\nnot sent\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& out = r.out;
  // Searching onward from the previous hit checks the order as well as the text.
  auto at = [&](const std::string& s, std::size_t from) { return out.find(s, from); };
  std::size_t p = at("No session yet", 0);
  ASSERT_NE(p, std::string::npos) << out;
  p = at("Usage: /persona <id>", p);
  ASSERT_NE(p, std::string::npos) << out;
  p = at("Unknown command. Try /persona, /session, /new or /quit.", p);
  ASSERT_NE(p, std::string::npos) << out;
  p = at("Hello", p);
  ASSERT_NE(p, std::string::npos) << out;
  p = at("sess_1", p);
  ASSERT_NE(p, std::string::npos) << out;
  // The failed message is reported inside the loop and doesn't end it: the commands after it still
  // run and the exit code stays 0.
  p = at("KQ-ORVI-500", p);
  ASSERT_NE(p, std::string::npos) << out;
  p = at("New session", p);
  ASSERT_NE(p, std::string::npos) << out;
  // Has to match after New session. The same words at the start of the output don't count, because
  // the search begins at p.
  EXPECT_NE(at("No session yet", p), std::string::npos) << out;
  auto got = fake.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(got.size(), 2u);  // the line after /q is never sent
  // The id from the first answer is carried into the second message, although the user never typed
  // it.
  EXPECT_EQ(JSON(got[1].body)["session_id"], "sess_1");

  // 1 << 20 is 1048576, so the line is ten bytes over the limit. This ends the REPL with exit 1,
  // unlike a failed request.
  auto longline = Run({"orvi"}, AppEnv(), std::string((1u << 20) + 10, 'a') + "\n");
  EXPECT_EQ(longline.exit_code, 1);
  EXPECT_THAT(longline.err, HasSubstr("longer than 1 MiB"));

  // The input stops without a line end and without /quit, which still counts as a normal exit.
  auto eof = Run({"orvi"}, AppEnv(), "/session");
  EXPECT_EQ(eof.exit_code, 0) << eof.err;
  auto nocred = Run({"orvi"}, {}, "hi\n");
  EXPECT_EQ(nocred.exit_code, 1);
  EXPECT_THAT(nocred.err, HasSubstr("KQ-ORVI-KEY"));
  // The credentials are checked before the REPL prints anything with its name on stdout.
  EXPECT_THAT(nocred.out, Not(HasSubstr("Orvi")));
  // Still the two requests of the first run: the long line, the early end of input and the run
  // without credentials added none.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(OrviE2E, PersonasNeedSignInThenAProject) {
  // Both sign-in and project are missing here, and the sign-in error is the one reported. After
  // SignIn the same command moves on to the project error.
  auto out = Run({"orvi", "personas", "--json"});
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(JSON(out.out)["error_code"], "KQ-AUTH-001");
  SignIn();
  auto noproj = Run({"orvi", "personas", "--json"});
  EXPECT_EQ(noproj.exit_code, 1);
  EXPECT_EQ(JSON(noproj.out)["error_code"], "KQ-ORVI-002");

  // One record is identified by key and the other by id, and both must reach the list.
  fake.Script("GET", "/orvi/v1/personas", OrviReply(200, R"({"personas":[{"key":"coach","name":"Coach","description":"Keeps you going"},{"id":"focus.v1","name":"Focus"}]})"));
  fake.Script("GET", "/orvi/v1/personas", OrviReply(200, R"({"personas":[{"key":"coach","name":"Coach"}]})"));
  auto list = Run({"orvi", "personas", "--project", "prj_1", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  auto v = JSON(list.out);
  // The output is the bare array, not the platform's object with a personas field around it.
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v.size(), 2u);
  auto text = Run({"orvi", "personas", "--project", "prj_1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("coach"));
  auto got = fake.Requests("GET", "/orvi/v1/personas");
  ASSERT_EQ(got.size(), 2u);
  // Personas are read with the signed-in user's token, so no API key may go along; chat does the
  // reverse.
  EXPECT_THAT(got[0].Header("Authorization"), HasSubstr("Bearer "));
  EXPECT_EQ(got[0].Header("X-Project-ID"), "prj_1");
  EXPECT_EQ(got[0].Header("X-Org-ID"), "org_9");
  EXPECT_EQ(got[0].Header("X-API-Key"), "");
}

TEST_F(OrviE2E, PersonaShowNeedsNoProject) {
  SignIn();
  fake.Script("GET", "/orvi/v1/personas/focus.v1",
              OrviReply(200, R"({"id":"focus.v1","name":"Focus","type":"coach","tone":"calm","safety_mode":true})"));
  fake.Script("GET", "/orvi/v1/personas/focus.v1", OrviReply(404, R"({"message":"no such persona"})"));
  auto text = Run({"orvi", "personas", "show", "focus.v1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Focus"));
  EXPECT_THAT(text.out, HasSubstr("calm"));
  EXPECT_THAT(text.out, HasSubstr("Safety mode"));
  // The second scripted answer turns the same command into a 404: exit 4, with the platform's own
  // message passed on as detail.
  auto missing = Run({"orvi", "personas", "show", "focus.v1", "--json"});
  EXPECT_EQ(missing.exit_code, 4);
  auto v = JSON(missing.out);
  EXPECT_EQ(v["error_code"], "KQ-ORVI-404");
  EXPECT_EQ(v["detail"], "no such persona");
}

TEST_F(OrviE2E, SessionShowSurvivesAFailedMessageRead) {
  fake.Script("GET", "/orvi/v1/sessions/sess_1", OrviReply(200, R"({"id":"sess_1","persona":"coach","status":"open","updated_at":"2025-03-01T14:05:09Z"})"));
  // The session itself has been read, so a failure here must leave the exit code at 0 and show
  // messages as null.
  fake.Script("GET", "/orvi/v1/sessions/sess_1/messages", OrviReply(500, ""));
  auto r = Run({"orvi", "sessions", "show", "sess_1", "--json"}, AppEnv());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The first quote in the output must open the messages key. If the key were missing, find would
  // return npos and the check would fail.
  EXPECT_EQ(r.out.find("\"messages\""), r.out.find('"'));  // messages first
  auto v = JSON(r.out);
  EXPECT_TRUE(v["messages"].is_null());
  EXPECT_EQ(v["session"]["id"], "sess_1");
  EXPECT_EQ(fake.Requests("GET", "/orvi/v1/sessions/sess_1")[0].Header("X-API-Key"), "tsk_live_abc");
}

TEST_F(OrviE2E, RepliesAndRecordsReachTheTerminalWithoutEscapes) {
  // A reply that would clear the screen and set the clipboard; its line break is the
  // model's own and stays.
  const std::string reply = R"({"reply":"Line one\u001b[2J\nLine two\u001b]52;c;aGk=\u0007","session_id":"s\u001b[8m1"})";
  // Looks for ESC and BEL, the two control characters used in the scripted values.
  auto clean = [](const std::string& out) { return out.find_first_of("\x1b\x07") == std::string::npos; };
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, reply));
  auto once = Run({"orvi", "chat", "hi"}, AppEnv());
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_THAT(once.out, HasSubstr("Line one\nLine two\n"));
  EXPECT_TRUE(clean(once.out)) << once.out;
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, reply));
  auto json = Run({"orvi", "chat", "hi", "--json"}, AppEnv());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(JSON(json.out)["reply"], "Line one\x1b[2J\nLine two\x1b]52;c;aGk=\x07") << "JSON keeps the value";

  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, reply));
  // The escape comes from the user's own typing this time, so what the REPL echoes is covered as
  // well as what the platform sends.
  auto repl = Run({"orvi"}, AppEnv(), "/persona \x1b[31mred\nhi\n/session\n");
  ASSERT_EQ(repl.exit_code, 0) << repl.err;
  EXPECT_THAT(repl.out, HasSubstr("Line two\n"));
  // The id was s, ESC [8m, 1. Removing the ESC alone would leave s[8m1; s1 shows that the whole
  // sequence went.
  EXPECT_THAT(repl.out, HasSubstr("Session   s1\n"));
  EXPECT_TRUE(clean(repl.out)) << repl.out;

  // Needed for the two personas commands below; the sessions command gets its key from AppEnv
  // instead.
  SignIn();
  const std::string hostile = R"(Evil\u001b[2J\u001b]52;c;aGk=\u0007)";
  fake.Script("GET", "/orvi/v1/personas",
              OrviReply(200, R"({"personas":[{"key":")" + hostile + R"(","name":")" + hostile + R"(","description":")" + hostile + R"("}]})"));
  fake.Script("GET", "/orvi/v1/personas/p.1",
              OrviReply(200, R"({"id":"p.1","name":")" + hostile + R"(","type":")" + hostile + R"(","tone":")" + hostile +
                                 R"(","description":")" + hostile + R"("})"));
  fake.Script("GET", "/orvi/v1/sessions/s1",
              OrviReply(200, R"({"id":")" + hostile + R"(","persona":")" + hostile + R"(","status":")" + hostile +
                                 R"(","updated_at":"2025-03-01T14:05:09Z"})"));
  fake.Script("GET", "/orvi/v1/sessions/s1/messages",
              OrviReply(200, R"({"messages":[{"role":")" + hostile + R"(","content":"one\u001b[2J\ntwo"}]})"));
  // The first pair spells out its type so that the element type can be deduced; the plain braces
  // after it convert to that type.
  for (auto [args, env] : {std::pair<std::vector<std::string>, std::map<std::string, std::string>>{
                               {"orvi", "personas", "--project", "prj_1"}, {}},
                           {{"orvi", "personas", "show", "p.1"}, {}},
                           {{"orvi", "sessions", "show", "s1"}, AppEnv()}}) {
    auto r = Run(args, env);
    ASSERT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("Evil")) << args[1];
    EXPECT_EQ(r.out.find("[2J"), std::string::npos) << "the whole sequence goes, not its ESC alone: " << r.out;
    EXPECT_TRUE(clean(r.out)) << args[1] << ": " << r.out;
  }
}

TEST_F(OrviE2E, VersionFromVendorTreeLockFileOrNothing) {
  fs::path proj = home / "app";
  fs::create_directories(proj / "sub" / "deeper");
  // With neither a vendor tree nor a lock file the command still succeeds, and the JSON holds the
  // source alone, without empty version fields.
  auto none = Run({"orvi", "version", "--json"}, {}, {}, proj);
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(JSON(none.out), JSON(R"({"source":"vendor"})"));
  auto none_text = Run({"orvi", "version"}, {}, {}, proj);
  EXPECT_THAT(none_text.out, HasSubstr("Orvi isn't installed here"));
  EXPECT_THAT(none_text.out, HasSubstr("tessarin install orvi"));

  // Two lock file shapes are read: version 2 lists packages by name, while version 1 below
  // describes a single package at the top level.
  std::ofstream(proj / "tessarin.lock") << R"({"version":"2","packages":{"orvi-runtime":{"resolved_version":"0.9.0"}}})";
  auto lock = Run({"orvi", "version", "--json"}, {}, {}, proj);
  ASSERT_EQ(lock.exit_code, 0) << lock.err;
  EXPECT_EQ(JSON(lock.out), JSON(R"({"runtime":"0.9.0","source":"lockfile"})"));
  std::ofstream(proj / "tessarin.lock") << R"({"version":"1","package":"orvi-spec","resolved_version":"1.0.0"})";
  EXPECT_EQ(JSON(Run({"orvi", "version", "--json"}, {}, {}, proj).out), JSON(R"({"spec":"1.0.0","source":"lockfile"})"));
  // Removed so that the results below can come from the vendor tree alone.
  fs::remove(proj / "tessarin.lock");

  fs::create_directories(proj / "tessarin" / "vendor" / "orvi-spec");
  fs::create_directories(proj / "tessarin" / "vendor" / "orvi-runtime");
  std::ofstream(proj / "tessarin" / "vendor" / "orvi-spec" / "VERSION") << "1.2.3\nx";
  // Started two levels below proj, so the vendor tree must be found by walking up. Only the first
  // line of VERSION counts, and a runtime directory without version files shows as (present).
  auto spec = Run({"orvi", "version", "--json"}, {}, {}, proj / "sub" / "deeper");
  ASSERT_EQ(spec.exit_code, 0) << spec.err;
  // The j delimiter is required: the text contains )" after present, which would end a plain raw
  // string early.
  EXPECT_EQ(JSON(spec.out), JSON(R"j({"spec":"1.2.3","runtime":"(present)","source":"vendor"})j"));
  fs::remove_all(proj / "tessarin" / "vendor" / "orvi-runtime");
  // An empty VERSION gives no version, so the one in manifest.json is used. Its uneven spacing
  // around the colon must not matter.
  std::ofstream(proj / "tessarin" / "vendor" / "orvi-spec" / "VERSION") << "";
  std::ofstream(proj / "tessarin" / "vendor" / "orvi-spec" / "manifest.json") << R"({"name":"x", "version" : "2.0.1"})";
  EXPECT_EQ(JSON(Run({"orvi", "version", "--json"}, {}, {}, proj).out), JSON(R"({"spec":"2.0.1","source":"vendor"})"));
}

}  // namespace

namespace {

TEST_F(OrviE2E, AKeyWithALineBreakNeverBecomesTwoHeaders) {
  // A good answer is waiting, so a request that did go out would succeed and show up as exit 0 and
  // a recorded request.
  fake.Script("POST", "/orvi/v1/chat", OrviReply(200, R"({"reply":"hello","session_id":"s1"})"));
  std::map<std::string, std::string> env = AppEnv();
  env["TESSARIN_API_KEY"] = "tsk_live_abc\r\nX-Injected: 1";
  auto r = Run({"orvi", "chat", "hi"}, env);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  // The variable that holds it is named: there was no --api-key to fix.
  EXPECT_NE(r.err.find("TESSARIN_API_KEY holds a control character"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--api-key"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tsk_live_abc"), std::string::npos) << "the key is not quoted: " << r.err;
  EXPECT_TRUE(fake.Requests().empty()) << "nothing was sent";
}

}  // namespace
