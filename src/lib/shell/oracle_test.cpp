// Differential tests against two independent parsers: bash -n decides what is valid
// Bash, and shfmt --tojson reports the words, redirections and here-document bodies it
// sees. Both run over the system's shell scripts, over hand-written hostile cases and
// over generated scripts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/shell/shell.h"

// POSIX leaves this declaration to the program. Exec passes it on, so children run with the test's
// own environment.
extern char** environ;

namespace shell {
namespace {

namespace fs = std::filesystem;

// out and err keep whatever was read before the end, even when the child was killed and rc stayed
// -1.
struct Run {
  int rc = -1;  // -1: could not start, or killed at the time limit
  std::string out, err;
};

// Runs argv (argv[0] looked up on PATH) with stdin_text as standard input, killing it
// after timeout_ms.
Run Exec(const std::vector<std::string>& argv, std::string_view stdin_text, int timeout_ms = 20000) {
  Run r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of every child, including ones other worker threads start
  // meanwhile. A stray copy of a write end would keep its reader from ever seeing end of file. The
  // duplicates made below at 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, its reads would
  // never reach end of file and the loop would run to the time limit.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of input. From here on, -1 marks the
  // input as closed.
  if (stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A script can be larger than the pipe holds. A blocking write could then wait for a child
    // that is itself waiting for its output to be read, and neither would move.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool open_out = true, open_err = true, killed = false;
  char buf[65536];
  // Feeds input and drains both outputs in one loop, until both outputs reach end of file or the
  // time is up.
  while (open_out || open_err) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int np = in[1] >= 0 ? 3 : 2;
    // poll skips an entry whose descriptor is negative, so a finished stream no longer wakes the
    // loop.
    if (!open_out) p[0].fd = -1;
    if (!open_err) p[1].fd = -1;
    // After a failed poll, such as one interrupted by a signal, the time left is worked out again,
    // so retries do not extend the limit.
    if (poll(p, np, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup may come without POLLIN. The read is still needed, since its 0 is what marks the
      // stream as finished.
      if (p[i].revents & (POLLIN | POLLHUP)) {
        ssize_t k = read(i == 0 ? out[0] : err[0], buf, sizeof buf);
        if (k <= 0) (i == 0 ? open_out : open_err) = false;
        else (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
      }
    }
    if (np == 3 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      // Closing after the last byte is what tells the child that the script is complete.
      if (k < 0 || written == stdin_text.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Reaps the child on the killed path too, so no zombie stays behind. A child ended by a signal
  // has no exit status and leaves rc at -1.
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
  return r;
}

// A program that is not installed cannot give status 0, so it counts as absent without a separate
// check.
bool Have(const char* program) { return Exec({program, "--version"}, "").rc == 0; }

// bash -n (extglob on, as the parser accepts extended patterns): status 0 and nothing
// but warnings on standard error, since bash reports errors inside [[ ]] without
// failing the status.
bool BashAccepts(std::string_view script) {
  Run r = Exec({"bash", "-O", "extglob", "-n"}, script);
  if (r.rc != 0) return false;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // One line without "warning:" is enough to reject. A here-document ended by the end of the
    // file only draws a warning, so such a script still counts as accepted.
    if (line.find("warning:") == std::string::npos) return false;
  }
  return true;
}

bool Accepts(std::string_view script) { return Parse(script).has_value(); }

using Spans = std::vector<std::pair<unsigned, unsigned>>;
using Item = std::pair<unsigned, std::string>;

// What is compared between the two parsers. Each item pairs an offset in the script with source
// text, and a call is the list of its words. Both sides must be sorted before comparing, because
// the two trees are walked in different orders.
struct Facts {
  std::vector<std::vector<Item>> calls;
  std::vector<Item> redirect_ops;
  std::vector<Item> heredocs;
  void Sort() {
    std::sort(calls.begin(), calls.end());
    std::sort(redirect_ops.begin(), redirect_ops.end());
    std::sort(heredocs.begin(), heredocs.end());
  }
};

// shfmt's span of a here-document body runs to the end of the closing delimiter's
// line; the body proper ends before that line.
std::string ShfmtBody(std::string_view text) {
  // For "a\nb\nEOF" this keeps "a\nb\n". A span with no line feed is the delimiter alone, so the
  // body is empty.
  std::size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? std::string() : std::string(text.substr(0, nl + 1));
}

// Spans where shfmt reports other things than bash parses: backquotes (re-parsed by
// us at other offsets) and extended patterns (shfmt keeps their substitutions as text).
Spans SkipSpans(const Tree& t) {
  Spans out;
  Walk(*t.Root(), [&](const Node& n) {
    // Only nodes with src 0 have offsets that count in the script itself; a span from another
    // source would hide unrelated text.
    if (n.src == 0 && ((n.kind == Kind::CmdSubst && n.backquote) || n.kind == Kind::ExtGlob)) {
      out.emplace_back(n.pos, n.end);
    }
    return n.src == 0;
  });
  return out;
}

// Scripts where shfmt 3.6 parses differently from bash are not compared with it:
//   - "#" right after a closing quote starts a comment for shfmt; bash keeps it in the
//     word;
//   - a "[[ ]]" after a here-document's operator on the same line makes shfmt read the
//     body too early (bash reads it after the line, like any other body).
bool ShfmtDiverges(const Tree& t) {
  bool found = false;
  std::vector<std::pair<unsigned, unsigned>> pending;  // here-document operator .. body
  std::vector<unsigned> tests;
  Walk(*t.Root(), [&](const Node& n) {
    if (n.src != 0) return false;
    if (n.kind == Kind::Redirect && n.hdoc) pending.emplace_back(n.pos, n.hdoc->pos);
    if (n.kind == Kind::TestClause) tests.push_back(n.pos);
    return true;
  });
  // The check waits until the walk is over, so the order in which the nodes were met does not
  // matter. In "cat <<E && [[ -n a ]]" the operator is at 4, the test at 11 and the body starts at
  // 22: 11 lies between them, so the script is not compared.
  for (auto [op, body] : pending) {
    for (unsigned at : tests) {
      if (at > op && at < body) return true;
    }
  }
  Walk(*t.Root(), [&](const Node& n) {
    if (n.kind == Kind::Word) {
      // Starts at 1 because each part is judged by the one before it. In 'a'#b the literal "#b"
      // follows a quoted part and matches; in a#b nothing quoted comes before the "#".
      for (std::size_t i = 1; i < n.kids.size(); ++i) {
        if (n.kids[i]->kind == Kind::Lit && n.kids[i]->content.starts_with("#") &&
            (n.kids[i - 1]->kind == Kind::SglQuoted || n.kids[i - 1]->kind == Kind::DblQuoted))
          found = true;
      }
    }
    return !found;
  });
  return found;
}

// Spans are half open: an offset equal to the end is already outside.
bool Inside(unsigned off, const Spans& skip) {
  for (auto [b, e] : skip) {
    if (off >= b && off < e) return true;
  }
  return false;
}

// Our facts. Declaration builtins and let are left out on both sides (shfmt models
// their words as assignments and expressions).
Facts OurFacts(const Tree& t, const Spans& skip) {
  Facts f;
  Walk(*t.Root(), [&](const Node& n) {
    if (n.src != 0) return false;
    if (Inside(n.pos, skip)) return true;
    // A command of assignments alone, such as V=1, has no args and is left out here, just as
    // Collect leaves out a CallExpr with empty Args.
    if (n.kind == Kind::CallExpr && !n.args.empty() && t.Text(*n.args[0]) != "let") {
      std::vector<Item> words;
      for (const Node* w : n.args) words.emplace_back(w->pos, std::string(t.Text(*w)));
      f.calls.push_back(std::move(words));
    }
    if (n.kind == Kind::Redirect) {
      // The node starts at the descriptor in front of the operator, if there is one, while shfmt
      // reports the operator itself. For "2>&1" at 10 the name "2" moves the offset to 11.
      f.redirect_ops.emplace_back(n.pos + n.name.size(), std::string(n.op));
      if (n.hdoc) f.heredocs.emplace_back(n.hdoc->pos, std::string(t.Text(*n.hdoc)));
    }
    return true;
  });
  f.Sort();
  return f;
}

unsigned Off(const nlohmann::json& pos) { return pos.at("Offset").get<unsigned>(); }

// Reads the operator from the script text at shfmt's offset. Longer operators must come before
// their own prefixes: with ">" tried first, ">>" would be read as ">". Text that matches none
// gives "?", which then shows up in the diff.
std::string OpAt(std::string_view src, unsigned off) {
  for (std::string_view o : {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&", ">>", ">&", ">|", "<", ">"}) {
    if (src.substr(off, o.size()) == o) return std::string(o);
  }
  return "?";
}

// Walks shfmt's JSON tree and adds to f the same facts OurFacts takes from ours. A node inside a
// skipped span adds nothing itself, but its children are still visited and tested by their own
// offsets.
void Collect(const nlohmann::json& n, std::string_view src, const Spans& skip, Facts& f, bool in_decl) {
  if (n.is_array()) {
    for (const auto& v : n) Collect(v, src, skip, f, in_decl);
    return;
  }
  if (!n.is_object()) return;
  std::string type = n.value("Type", "");
  if (type == "CallExpr" && n.contains("Args") && !n["Args"].empty() && !Inside(Off(n["Pos"]), skip)) {
    std::vector<Item> words;
    for (const auto& a : n["Args"]) {
      // The word is cut from the script rather than rebuilt from the tree, so quotes and
      // expansions are compared exactly as written.
      unsigned b = Off(a["Pos"]), e = Off(a["End"]);
      words.emplace_back(b, std::string(src.substr(b, e - b)));
    }
    f.calls.push_back(std::move(words));
  }
  // Redirections are recognised by their shape, an OpPos and a Word without a Type, since they
  // carry no type name to test for.
  if (n.contains("OpPos") && n.contains("Word") && !n.contains("Type") && !Inside(Off(n["OpPos"]), skip)) {
    unsigned op = Off(n["OpPos"]);
    f.redirect_ops.emplace_back(op, OpAt(src, op));
    if (n.contains("Hdoc") && n["Hdoc"].is_object()) {
      unsigned b = Off(n["Hdoc"]["Pos"]), e = Off(n["Hdoc"]["End"]);
      f.heredocs.emplace_back(b, ShfmtBody(src.substr(b, e - b)));
    }
  }
  for (const auto& [k, v] : n.items()) {
    // Pos and End hold only positions, so there is nothing to collect below them.
    if (k != "Pos" && k != "End") Collect(v, src, skip, f, in_decl || type == "DeclClause");
  }
}

// False means there is nothing to compare: shfmt refused the script or its output was not JSON.
// Parsing without exceptions turns bad output into a discarded value. On success out is sorted,
// ready to compare with OurFacts.
bool ShfmtFacts(std::string_view script, const Spans& skip, Facts& out) {
  Run r = Exec({"shfmt", "-ln", "bash", "--tojson"}, script);
  if (r.rc != 0) return false;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return false;
  Collect(j, script, skip, out, false);
  out.Sort();
  return true;
}

// One line of text per fact, for failure messages: "rm -rf" at the start of a script becomes
// "call: 0=rm 3=-rf".
std::vector<std::string> Lines(const Facts& f) {
  std::vector<std::string> out;
  for (const auto& c : f.calls) {
    std::string s = "call:";
    for (const auto& [o, w] : c) s += " " + std::to_string(o) + "=" + w;
    out.push_back(s);
  }
  for (const auto& [o, w] : f.redirect_ops) out.push_back("redir: " + std::to_string(o) + "=" + w);
  for (const auto& [o, w] : f.heredocs) out.push_back("heredoc: " + std::to_string(o) + "=" + w);
  return out;
}

// The facts that only one side has.
std::string Diff(const Facts& a, const Facts& b) {
  // Lines are matched as whole texts with their offsets, so a word both sides see at different
  // offsets is listed once for each.
  auto la = Lines(a), lb = Lines(b);
  std::string s;
  for (const auto& l : la) {
    if (std::find(lb.begin(), lb.end(), l) == lb.end()) s += "  only ours:  " + l + "\n";
  }
  for (const auto& l : lb) {
    if (std::find(la.begin(), la.end(), l) == la.end()) s += "  only shfmt: " + l + "\n";
  }
  return s;
}

// Compares one script with both oracles; returns a description of the first
// disagreement, or the empty text. shfmt_compared counts scripts shfmt also parsed.
std::string Compare(const std::string& name, std::string_view script, int* shfmt_compared = nullptr) {
  bool bash_ok = BashAccepts(script);
  auto ours = Parse(script);
  // Validity is settled first, because the facts can only be compared when there is a tree on our
  // side.
  if (bash_ok != ours.has_value()) {
    return name + ": bash -n " + (bash_ok ? "accepts" : "rejects") + " but ours " +
           (ours ? "accepts" : "rejects: " + ours.error().Message());
  }
  if (!ours) return {};
  if (ShfmtDiverges(**ours)) return {};
  Spans skip = SkipSpans(**ours);
  Facts mine = OurFacts(**ours, skip);
  Facts theirs;
  // A script bash accepts and shfmt refuses is not a disagreement. It is left out of the count
  // instead, and the tests demand a minimum count so that this cannot hide everything.
  if (!ShfmtFacts(script, skip, theirs)) return {};
  if (shfmt_compared) ++*shfmt_compared;
  if (mine.calls != theirs.calls || mine.redirect_ops != theirs.redirect_ops || mine.heredocs != theirs.heredocs) {
    return name + ": shfmt differs\n" + Diff(mine, theirs);
  }
  return {};
}

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes, and so the
// offsets, unchanged.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HaveOracles() {
  // The static runs both programs only once per process; later calls reuse the answer.
  static bool have = Have("bash") && Have("shfmt");
  return have;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body.
#define REQUIRE_ORACLES() \
  if (!HaveOracles()) GTEST_SKIP() << "bash and shfmt are needed (scripts/setup.sh installs shfmt)"

// Files with a sh, bash or dash first line, or in the bash completion directories.
std::vector<fs::path> Corpus() {
  std::vector<fs::path> out;
  auto add_dir = [&](const fs::path& dir, bool need_shebang) {
    std::error_code ec;
    // With an error code, a directory that is missing on this system yields no entries instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      // Files over 512 KiB are passed over. When the size cannot be read, file_size gives the
      // largest possible value, so that entry is passed over as well.
      if (!e.is_regular_file(ec) || e.file_size(ec) > 512 * 1024) continue;
      if (need_shebang) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string first;
        std::getline(in, first);
        static const std::vector<std::string> shells = {
            "#!/bin/sh", "#! /bin/sh", "#!/bin/bash", "#!/usr/bin/env bash", "#!/usr/bin/env sh",
            "#!/bin/dash", "#!/usr/bin/bash"};
        bool ok = false;
        for (const auto& s : shells) {
          // The interpreter must end there or be followed by a space: "#!/bin/sh -e" matches,
          // "#!/bin/shx" does not.
          if (first.starts_with(s) && (first.size() == s.size() || first[s.size()] == ' ')) ok = true;
        }
        if (!ok) continue;
      }
      out.push_back(e.path());
    }
  };
  add_dir("/etc/init.d", false);
  add_dir("/usr/share/bash-completion/completions", false);
  add_dir("/usr/share/bash-completion", false);
  add_dir("/usr/bin", true);
  add_dir("/usr/sbin", true);
  add_dir("/etc/profile.d", false);
  // Directory order is unspecified; sorting gives the workers the same list on each run over the
  // same files.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShellOracle, SystemScriptsAgreeWithBashAndShfmt) {
  REQUIRE_ORACLES();
  auto files = Corpus();
  ASSERT_GT(files.size(), 50u) << "too few system shell scripts to compare";
  // Each script costs two child processes; four workers share the list.
  std::atomic<int> compared = 0, accepted = 0;
  std::atomic<std::size_t> next = 0;
  std::mutex mu;
  std::vector<std::string> faults;
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker, and a worker stops at its first
    // index past the end.
    for (std::size_t i; (i = next++) < files.size();) {
      std::string text = ReadAll(files[i]);
      // Compare counts through a plain int, so each script gets its own, which is then added to
      // the shared atomic.
      int c = 0;
      std::string d = Compare(files[i].string(), text, &c);
      compared += c;
      if (Accepts(text)) ++accepted;
      if (!d.empty()) {
        std::lock_guard lock(mu);
        faults.push_back(d);
      }
    }
  };
  {
    // The jthreads join when this scope closes. Only after that may faults be read without the
    // lock.
    std::vector<std::jthread> workers;
    for (int k = 0; k < 4; ++k) workers.emplace_back(work);
  }
  std::sort(faults.begin(), faults.end());
  for (const auto& d : faults) ADD_FAILURE() << d;
  // With 200 files, more than 180 must be accepted here and more than 100 compared below. Without
  // these floors, a parser that rejected too much together with bash would pass unnoticed.
  EXPECT_GT(accepted.load(), static_cast<int>(files.size()) * 9 / 10);
  EXPECT_GT(compared.load(), static_cast<int>(files.size()) / 2) << "shfmt parsed too few of the scripts";
}

TEST(ShellOracle, HostileCasesAgreeWithBash) {
  REQUIRE_ORACLES();
  std::string all = ReadAll(fs::path(TESSARIN_TESTDATA) / "hostile.txt");
  std::vector<std::string> cases;
  std::size_t at = all.find("\n----\n");
  ASSERT_NE(at, std::string::npos);
  // The separator is 6 bytes long, and whatever stands before the first one is not a case.
  // "x\n----\na\n----\nb\n" gives "a" and "b": the last case loses its final line feed, as the
  // separator takes it from the others.
  for (at += 6;;) {
    std::size_t next = all.find("\n----\n", at);
    if (next == std::string::npos) {
      std::string last = all.substr(at);
      if (!last.empty() && last.back() == '\n') last.pop_back();
      cases.push_back(last);
      break;
    }
    cases.push_back(all.substr(at, next - at));
    at = next + 6;
  }
  ASSERT_GT(cases.size(), 100u);
  int rejected = 0;
  for (const auto& c : cases) {
    std::string d = Compare("case {" + c + "}", c);
    EXPECT_TRUE(d.empty()) << d;
    if (!Accepts(c)) ++rejected;
  }
  // The file is meant to hold both kinds.
  EXPECT_GT(rejected, 30);
}

// Random scripts built from the constructs the parser must handle, nested at random.
class Generator {
 public:
  // The same seed gives the same script within one build, so the seed in a failure message is
  // enough to reproduce it.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Script() {
    std::string s;
    int n = pick(1, 4);
    for (int i = 0; i < n; ++i) {
      s += list(0);
      // Bodies that are owed force a line feed, since bash reads them from the next line on. The
      // generated commands hold no line feed themselves, so this is the first one after the
      // operators.
      if (!heredocs_.empty() || pick(0, 1)) {
        s += "\n" + heredocs_;
        heredocs_.clear();
      } else {
        s += "; ";
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
  std::string heredocs_;  // bodies owed after the next newline (kept to the end here)

  // Both ends are included: pick(0, 1) is a coin toss.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& one(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))]; }

  std::string word(int d) {
    static const std::vector<std::string> lits = {"a", "-rf", "x.txt", "/tmp/y", "'q t'", "\"d $v\"", "$'\\x41'",
                                                  "${v:-w}", "a\\ b", "*.c", "{1,2}", "~/p", "$1", "\"$@\""};
    // Past depth 2 only literals are made, which ends the recursion between word, list and
    // command.
    int k = d > 2 ? 0 : pick(0, 9);
    switch (k) {
      case 0: case 1: case 2: case 3: case 4: return one(lits);
      // The space after "$(" matters: a list that begins with a subshell would otherwise produce
      // "$((", which opens arithmetic.
      case 5: return "$( " + list(d + 1) + ")";
      case 6: return "\"$( " + list(d + 1) + ")\"";
      case 7: return "$((1 + " + std::to_string(pick(0, 9)) + "))";
      case 8: return "<( " + list(d + 1) + ")";
      default: return "@(a|b)";
    }
  }
  std::string simple(int d) {
    static const std::vector<std::string> names = {"echo", "rm", "git", "cat", "ls", "printf", ":"};
    std::string s = pick(0, 4) == 0 ? "V=" + word(d) + " " : "";
    s += one(names);
    int n = pick(0, 3);
    for (int i = 0; i < n; ++i) s += " " + word(d);
    int r = pick(0, 7);
    if (r == 0) s += " > out";
    if (r == 1) s += " 2>&1";
    if (r == 2) s += " &>> log";
    // Here-documents are made only at depth 0, because Script writes the bodies after a whole
    // top-level list. Inside a substitution the closing parenthesis would come before the body.
    if (r == 3 && d == 0) {
      std::string tag = "E" + std::to_string(pick(0, 99));
      bool dash = pick(0, 1);
      s += std::string(dash ? " <<-" : " <<") + (pick(0, 1) ? "'" + tag + "'" : tag);
      // Bodies are appended in the order of their operators, which is the order bash reads them
      // in. With dash and the tag E7 this adds "\tbody $x\n\tE7\n"; the tabs are allowed only
      // because of "<<-".
      heredocs_ += (dash ? "\t" : "") + std::string("body $x\n") + (dash ? "\t" : "") + tag + "\n";
    }
    if (r == 4) s += " <<< " + word(d);
    return s;
  }
  std::string command(int d) {
    // Deeper than 2, only simple commands are made, so compound commands cannot nest without end.
    if (d > 2) return simple(d);
    switch (pick(0, 12)) {
      case 0: return "( " + list(d + 1) + " )";
      case 1: return "{ " + list(d + 1) + "; }";
      case 2: return "if " + list(d + 1) + "; then " + list(d + 1) + "; else " + list(d + 1) + "; fi";
      case 3: return "while " + list(d + 1) + "; do " + list(d + 1) + "; done";
      case 4: return "for i in a b; do " + list(d + 1) + "; done";
      case 5: return "for ((i=0; i<2; i++)); do " + list(d + 1) + "; done";
      case 6: return "case " + word(d) + " in a|b) " + list(d + 1) + " ;; *(x)) " + list(d + 1) + " ;& *) ;;& esac";
      case 7: return "f() { " + list(d + 1) + "; }";
      case 8: return "[[ -n " + word(d) + " && a == b ]]";
      case 9: return "(( i += 1 ))";
      case 10: return "time " + simple(d);
      case 11: return "! " + simple(d);
      default: return simple(d);
    }
  }
  std::string list(int d) {
    std::string s = command(d);
    // Depths 0 and 1 join up to three commands; deeper lists hold one, which keeps the scripts
    // from growing explosively.
    int n = d > 1 ? 0 : pick(0, 2);
    static const std::vector<std::string> ops = {" && ", " || ", " | ", " |& ", "; ", " & "};
    for (int i = 0; i < n; ++i) {
      const std::string& op = one(ops);
      std::string c = command(d);
      // "!" may only begin a pipeline.
      if (op.find('|') != std::string::npos && op.find("||") == std::string::npos && c.starts_with("! ")) c.erase(0, 2);
      s += op + c;
    }
    return s;
  }
};

TEST(ShellOracle, GeneratedScriptsAgreeWithBashAndShfmt) {
  REQUIRE_ORACLES();
  int compared = 0;
  for (unsigned seed = 1; seed <= 250; ++seed) {
    Generator g(seed);
    std::string s = g.Script();
    // Checks the generator itself: a script that both bash and our parser reject would otherwise
    // pass as agreement.
    EXPECT_TRUE(BashAccepts(s)) << "the generator made invalid Bash (seed " << seed << "):\n" << s;
    std::string d = Compare("seed " + std::to_string(seed), s, &compared);
    EXPECT_TRUE(d.empty()) << d;
    // A damaged copy: one byte removed. Accept and reject must still agree.
    std::mt19937 rng(seed);
    std::string cut = s;
    // Every generated script contains at least one command, so size() - 1 cannot wrap around.
    cut.erase(std::uniform_int_distribution<std::size_t>(0, cut.size() - 1)(rng), 1);
    // The damaged copy is compared only for validity; its words and redirections are not looked
    // at.
    bool b = BashAccepts(cut);
    auto ours = Parse(cut);
    EXPECT_EQ(b, ours.has_value()) << "seed " << seed << " damaged:\n"
                                   << cut << "\nours: " << (ours ? "ok" : ours.error().Message());
  }
  // More than 150 of the 250 scripts must get as far as the comparison of facts with shfmt.
  EXPECT_GT(compared, 150);
}

}  // namespace
}  // namespace shell
