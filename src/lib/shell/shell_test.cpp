/*
 * Checks the shell parser and the functions that read its tree back as text. Scripts go through
 * Parse or ParsePartial, and Commands flattens the resulting tree into unquoted word lists that
 * the tests compare with tables. Further tests cover exact source spans, here-document bodies,
 * quote removal, error positions, and the size and depth budgets. The last one feeds in random
 * token soup and checks only that spans and error offsets stay inside their source. Nodes point
 * into their tree, so each test keeps the tree alive while it holds them.
 */
#include "lib/shell/shell.h"

#include <random>

#include <gtest/gtest.h>

namespace shell {
namespace {

// Uses EXPECT, not ASSERT, because it returns a value. A failed parse is recorded here and comes
// back as null, so callers must still test the pointer before using it.
std::unique_ptr<Tree> MustParse(std::string_view s) {
  auto r = Parse(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().Message());
  return r ? std::move(*r) : nullptr;
}

// The words of every simple command, unquoted, in walk order.
std::vector<std::vector<std::string>> Commands(const Tree& t) {
  std::vector<std::vector<std::string>> out;
  Walk(*t.Root(), [&](const Node& n) {
    // DeclClause is included so that export and its like count as commands. A statement made only
    // of assignments has no args and is left out: arr[$(rm -rf q)]=1 yields just the inner rm.
    if ((n.kind == Kind::CallExpr || n.kind == Kind::DeclClause) && !n.args.empty()) {
      std::vector<std::string> words;
      for (const Node* w : n.args) words.push_back(Unquote(t, *w));
      out.push_back(words);
    }
    // Always descend, so commands inside substitutions and compound commands are found after the
    // command that holds them.
    return true;
  });
  return out;
}

// Returns the first node of the kind in walk order, or null. The pointer is valid only while the
// tree lives.
const Node* First(const Tree& t, Kind k) {
  const Node* found = nullptr;
  Walk(*t.Root(), [&](const Node& n) {
    // Returning false only stops the descent; nodes already waiting in the walk are still visited.
    // Without the !found test a later match would replace the first.
    if (!found && n.kind == k) found = &n;
    return !found;
  });
  return found;
}

TEST(ShellParse, PartialReadsTheCompleteLinesBeforeAFailure) {
  using Cmds = std::vector<std::vector<std::string>>;
  struct Case {
    std::string script;
    Cmds commands;  // of the lines that bash would have run
    std::string rest;
  };
  // A line counts as a whole: in the second case a is complete, but the same line fails later, so
  // no command is given and rest starts at a. In the third, && carries the line on over the line
  // feed, so a and b are accepted together.
  const std::vector<Case> cases = {
      {"a\nb; c\nif x; then\n", {{"a"}, {"b"}, {"c"}}, "if x; then\n"},
      {"a; if x; then", {}, "a; if x; then"},
      {"a &&\nb\n)", {{"a"}, {"b"}}, ")"},
      // A here-document belongs to its line: the line ends after the body.
      {"cat <<E\nbody\nE\nfi", {{"cat"}}, "fi"},
      {"echo 'open\nquote", {}, "echo 'open\nquote"},
  };
  for (const auto& c : cases) {
    Partial p = ParsePartial(c.script);
    ASSERT_TRUE(p.tree) << c.script;
    EXPECT_TRUE(p.error) << c.script;
    EXPECT_EQ(Commands(*p.tree), c.commands) << c.script;
    // rest is a byte offset into the script, the start of the first line that was not accepted.
    EXPECT_EQ(c.script.substr(p.rest), c.rest) << c.script;
  }
  Partial whole = ParsePartial("a\nb");
  EXPECT_FALSE(whole.error);
  // With no error, rest is the script's length: "a\nb" has 3 bytes.
  EXPECT_EQ(whole.rest, 3u);
  EXPECT_EQ(Commands(*whole.tree), (Cmds{{"a"}, {"b"}}));

  // Over the size budget: only the whole lines within it, the line cut by it unread.
  ParseOptions small;
  // The first line takes 5 bytes with its line feed, so a limit of 8 falls just after "rm ". That
  // half line must not show up as a command rm, and rest goes back to 5.
  small.max_bytes = 8;
  Partial cut = ParsePartial("ls a\nrm -rf b\n", small);
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(Commands(*cut.tree), (Cmds{{"ls", "a"}}));
  EXPECT_EQ(cut.rest, 5u);
  // Over the depth budget: the lines before the deep one.
  ParseOptions shallow;
  shallow.max_depth = 20;
  std::string nest = "ls\n";
  // 40 subshells against a limit of 20. The blank after each parenthesis keeps two of them from
  // reading as the arithmetic "((".
  for (int i = 0; i < 40; ++i) nest += "( ";
  nest += "x";
  for (int i = 0; i < 40; ++i) nest += " )";
  Partial deep = ParsePartial(nest + "\n", shallow);
  EXPECT_TRUE(deep.error);
  EXPECT_EQ(Commands(*deep.tree), (Cmds{{"ls"}}));
}

TEST(ShellParse, CommandsAndTheirWordsInSourceOrder) {
  struct Case {
    std::string script;
    std::vector<std::vector<std::string>> commands;
  };
  // An outer command comes before those in its substitutions, and a substitution inside a word
  // stays there as source text. The nested backquote case loses one level of backslashes: \`pwd\`
  // is seen by the inner ls as `pwd`. The words of a for list and arithmetic without substitutions
  // add no commands.
  const std::vector<Case> cases = {
      {"cd /tmp && rm -rf build", {{"cd", "/tmp"}, {"rm", "-rf", "build"}}},
      {"a | b |& c; d & e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"echo $(rm -rf x) `ls \\`pwd\\``", {{"echo", "$(rm -rf x)", "`ls \\`pwd\\``"}, {"rm", "-rf", "x"}, {"ls", "`pwd`"}, {"pwd"}}},
      {"if a; then b; elif c; then d; else e; fi", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"while a; do b; done; until c; do d; done", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"for i in 1 2; do x $i; done", {{"x", "$i"}}},
      {"for ((i=0;i<2;i++)); do y; done", {{"y"}}},
      {"case $1 in a|b) x ;; *) y ;& z) w ;;& esac", {{"x"}, {"y"}, {"w"}}},
      {"f() { g; }; function h { k; }", {{"g"}, {"k"}}},
      {"( a ) && { b; }", {{"a"}, {"b"}}},
      {"[[ -n $(c) ]] && (( $(d) ))", {{"c"}, {"d"}}},
      {"time -p a | b", {{"a"}, {"b"}}},
      {"coproc w { x; }", {{"x"}}},
      {"diff <(a) >(b)", {{"diff", "<(a)", ">(b)"}, {"a"}, {"b"}}},
      {"X=1 Y=$(a) cmd arg", {{"cmd", "arg"}, {"a"}}},
      {"export A=$(b) C=(d e)", {{"export", "A=$(b)", "C=(d e)"}, {"b"}}},
      {"arr[$(rm -rf q)]=1", {{"rm", "-rf", "q"}}},
      {"echo ${x:-$(rm -rf y)}", {{"echo", "${x:-$(rm -rf y)}"}, {"rm", "-rf", "y"}}},
      {"echo $(( $(n) + 1 ))", {{"echo", "$(( $(n) + 1 ))"}, {"n"}}},
      {"! a; ! ! b", {{"a"}, {"b"}}},
      {"a \\\n b # comment\n# only a comment", {{"a", "b"}}},
      {"echo \"$(echo \")\")\"", {{"echo", "$(echo \")\")"}, {"echo", ")"}}},
  };
  for (const auto& c : cases) {
    auto t = MustParse(c.script);
    // MustParse has already recorded the failure; going on lets the other cases run.
    if (!t) continue;
    EXPECT_EQ(Commands(*t), c.commands) << c.script;
  }
}

TEST(ShellParse, NodesPrintAsTheirExactSource) {
  const std::string s = "X=1  git   push  -f 'o'\"r\"  >out 2>&1 <<-E | cat\n\tbody $(id)\n\tE\n";
  auto t = MustParse(s);
  ASSERT_TRUE(t);
  // Offsets count within the node's own source, picked by src, so the upper bound is that source's
  // size and not always the script's.
  Walk(*t->Root(), [&](const Node& n) {
    EXPECT_LE(n.pos, n.end);
    EXPECT_LE(n.end, t->Source(n.src).size());
    return true;
  });
  const Node* call = First(*t, Kind::CallExpr);
  ASSERT_TRUE(call);
  // The call's span takes in the leading assignment and the inner blanks but ends before the
  // redirections. The assignment is not among args, which start at git.
  EXPECT_EQ(t->Text(*call), "X=1  git   push  -f 'o'\"r\"");
  std::vector<std::string> raw;
  for (const Node* w : call->args) raw.emplace_back(t->Text(*w));
  EXPECT_EQ(raw, (std::vector<std::string>{"git", "push", "-f", "'o'\"r\""}));
  const Node* pipe = First(*t, Kind::BinaryCmd);
  ASSERT_TRUE(pipe);
  // The redirections hang on the pipe's left operand, not on the call inside it.
  const Node* left = pipe->kids[0];
  ASSERT_EQ(left->redirs.size(), 3u);
  EXPECT_EQ(left->redirs[0]->op, ">");
  EXPECT_EQ(left->redirs[1]->op, ">&");
  // The descriptor in 2>&1 is held in name, apart from the operator.
  EXPECT_EQ(left->redirs[1]->name, "2");
  EXPECT_EQ(left->redirs[2]->op, "<<-");
  ASSERT_TRUE(left->redirs[2]->hdoc);
  EXPECT_EQ(t->Text(*left->redirs[2]->hdoc), "\tbody $(id)\n");
  // The body's substitution is a node the walk reaches.
  bool saw_id = false;
  Walk(*left->redirs[2]->hdoc, [&](const Node& n) {
    if (n.kind == Kind::CallExpr && t->Text(n) == "id") saw_id = true;
    return true;
  });
  EXPECT_TRUE(saw_id);
}

TEST(ShellParse, HereDocuments) {
  // Two on one line, bodies in order; a quoted delimiter keeps the body literal.
  auto t = MustParse("cat <<A <<'B'; echo done\none $x\nA\ntwo \\$y\nB\necho after\n");
  ASSERT_TRUE(t);
  std::vector<const Node*> redirs;
  Walk(*t->Root(), [&](const Node& n) {
    if (n.kind == Kind::Redirect) redirs.push_back(&n);
    return true;
  });
  ASSERT_EQ(redirs.size(), 2u);
  EXPECT_EQ(HeredocText(*t, *redirs[0]), "one $x\n");
  EXPECT_FALSE(redirs[0]->quoted_delim);
  EXPECT_EQ(HeredocText(*t, *redirs[1]), "two \\$y\n");
  EXPECT_TRUE(redirs[1]->quoted_delim);
  EXPECT_EQ(Commands(*t), (std::vector<std::vector<std::string>>{{"cat"}, {"echo", "done"}, {"echo", "after"}}));

  // Unquoted bodies lose the backslashes that quote $, ` and \.
  auto u = MustParse("sh <<E\nrm \\$HOME \\\\x \\q\nE\n");
  ASSERT_TRUE(u);
  const Node* r = First(*u, Kind::Redirect);
  ASSERT_TRUE(r);
  // \q keeps its backslash, as q is not one of the bytes that can be quoted there.
  EXPECT_EQ(HeredocText(*u, *r), "rm $HOME \\x \\q\n");

  // A here-document inside a command substitution.
  auto v = MustParse("x=$(cat <<E\n$(rm -rf z)\nE\n)\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(Commands(*v), (std::vector<std::vector<std::string>>{{"cat"}, {"rm", "-rf", "z"}}));
}

TEST(ShellWord, QuoteRemovalAndRawText) {
  struct Case {
    std::string word;
    std::string unquoted;
    std::string raw;  // WordString: backslashes and $'...' kept
  };
  const std::vector<Case> cases = {
      {"\\rm", "rm", "\\rm"},
      {"r\\m", "rm", "r\\m"},
      {"$'\\x72m'", "rm", "\\x72m"},
      {"'a b'\"c\"", "a bc", "a bc"},
      {"\"a\\\"b\\$c\\q\"", "a\"b$c\\q", "a\\\"b\\$c\\q"},
      {"$HOME/x", "$HOME/x", "$HOME/x"},
      {"${HOME}/\"$(id)\"", "${HOME}/$(id)", "${HOME}/$(id)"},
      {"a\\\nb", "ab", "ab"},
      {"$'a\\'b\\tc\\101\\u00e9\\cA'", std::string("a'b\tcA\xc3\xa9\x01"), "a\\'b\\tc\\101\\u00e9\\cA"},
      {"~/*.c", "~/*.c", "~/*.c"},
      {"$\"msg\"", "msg", "msg"},
  };
  for (const auto& c : cases) {
    auto t = MustParse("echo " + c.word);
    if (!t) continue;
    const Node* call = First(*t, Kind::CallExpr);
    // The size check proves that the parser kept the whole case as one word after echo.
    ASSERT_TRUE(call && call->args.size() == 2) << c.word;
    EXPECT_EQ(Unquote(*t, *call->args[1]), c.unquoted) << c.word;
    EXPECT_EQ(WordString(*t, *call->args[1]), c.raw) << c.word;
  }
}

TEST(ShellWord, ExpansionTest) {
  // Quotes alone are no expansion, but a substitution inside double quotes is one.
  for (auto [word, has] : std::vector<std::pair<std::string, bool>>{
           {"plain", false}, {"'q'\"d\"", false}, {"$x", true}, {"\"$(id)\"", true}, {"`id`", true}, {"a$((1))", true}}) {
    auto t = MustParse("echo " + word);
    ASSERT_TRUE(t);
    EXPECT_EQ(HasExpansion(*First(*t, Kind::CallExpr)->args[1]), has) << word;
  }
}

TEST(ShellParse, ErrorsSayWhere) {
  auto r = Parse("echo ok\nif true; then\n");
  ASSERT_FALSE(r);
  const auto* e = r.error().As<SyntaxError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->line(), 3);
  EXPECT_NE(r.error().Message().find("3:"), std::string::npos) << r.error().Message();
}

TEST(ShellParse, BudgetsEndInAFailureNotACrash) {
  // Deep nesting of every recursive construct, far beyond the depth limit.
  for (std::string open : {"$(", "(", "{ ", "${x:-", "\"$(", "<(", "if ", "[[ ( ", "x=( $("}) {
    std::string s;
    // These inputs are never closed, so they fail in any case; what counts is that the parser
    // returns an error instead of running out of stack.
    for (int i = 0; i < 5000; ++i) s += open;
    auto r = Parse(s);
    EXPECT_FALSE(r) << open;
  }
  std::string deep;
  // This input is balanced, so the message must name the depth and not a missing parenthesis.
  for (int i = 0; i < 100000; ++i) deep += "$(";
  for (int i = 0; i < 100000; ++i) deep += ")";
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos);

  // Moderate nesting is fine.
  std::string ok = "echo ";
  for (int i = 0; i < 20; ++i) ok += "$(echo ";
  ok += std::string(20, ')');
  EXPECT_TRUE(Parse(ok));

  // One word of 2 MiB (2,097,152 bytes) is over the default limit, yet parses once the limit is 4
  // MiB: size alone was the reason for the failure.
  std::string big(2 << 20, 'a');
  auto b = Parse(big);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("too large"), std::string::npos);
  EXPECT_TRUE(Parse(big, ParseOptions{.max_bytes = 4 << 20}));
}

// Bounded random input built from the grammar's own pieces: the parser must neither
// crash nor hand back spans outside its sources.
TEST(ShellParse, RandomInputNeverBreaksIt) {
  // Openers and closers are drawn independently, so most constructs stay unfinished. "E" and
  // "\nE\n" are there so that some here-documents find their delimiter.
  static const std::vector<std::string> pieces = {
      " ", "\n", ";", "&", "|", "&&", "||", "(", ")", "{", "}", "$(", "`", "'", "\"", "$'", "\\", "<<", "<<-",
      "E", "\nE\n", ">", ">&", "<(", "((", "))", "[[", "]]", "if", "then", "fi", "case", "in", "esac", ";;", "for",
      "do", "done", "x", "=", "$", "{", "${", "#", "!", "@(", "[", "]", "$((", "\t", "function", "time", "coproc"};
  // A fixed seed makes a failing input come up again on the next run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int n = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int k = 0; k < n; ++k) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    auto r = Parse(s);
    if (!r) {
      const auto* e = r.error().As<SyntaxError>();
      ASSERT_TRUE(e) << s;
      // The offset may equal the size, for an error at the end of the input.
      EXPECT_LE(e->offset(), s.size());
      continue;
    }
    const Tree& t = **r;
    Walk(*t.Root(), [&](const Node& node) {
      EXPECT_LE(node.pos, node.end) << s;
      EXPECT_LE(node.end, t.Source(node.src).size()) << s;
      // The result does not matter; the call must merely survive whatever words the parser
      // accepted.
      if (node.kind == Kind::Word) (void)Unquote(t, node);
      return true;
    });
  }
}

}  // namespace
}  // namespace shell
