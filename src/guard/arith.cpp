// How bash reads a value as code: its arithmetic evaluator reads each name's value as an
// expression again, and expands an indexed array's subscript (parameters, command
// substitutions, arithmetic) before it evaluates it; so a quoted string such as
// 'a[$(cmd)]' runs cmd wherever it meets arithmetic. The same expansion happens to the
// subscript of a name that printf -v, read, [[ -v ]], unset or ${!x} look up, and to
// every prompt string.
#include "guard/arith.h"

#include <algorithm>
#include <array>
#include <set>

namespace guard::arith {

namespace {

using shell::Kind;

// Values that name values again are followed this deep (bash stops at 1024, which no
// ordinary script comes near); past it the value is unknown.
constexpr int kMaxValueDepth = 32;

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool PlainName(std::string_view s) {
  return !s.empty() && NameStart(s[0]) && std::all_of(s.begin(), s.end(), NameChar);
}

// Variables bash itself keeps, whose values are always numbers.
bool NumericSpecial(std::string_view name) {
  // The array's size must match the list: a larger one would leave an empty entry, and an empty
  // name would then count as numeric.
  static constexpr std::array<std::string_view, 13> kNames = {
      "RANDOM", "SRANDOM", "LINENO", "SECONDS", "EPOCHSECONDS", "BASHPID", "PPID",
      "UID",    "EUID",    "OPTIND", "HISTCMD", "BASH_SUBSHELL", "SHLVL"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// A value the evaluator reads as a number, with no names in it: "", "12", " -3", "0x1f", "16#ff".
bool IsPlainNumber(std::string_view v) {
  // Leading blanks and at most one sign are allowed before the first digit.
  std::size_t i = 0;
  while (i < v.size() && Blank(v[i])) ++i;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  // Nothing is left after the blanks and the sign: "" and "  " count as numbers, a lone "-" does
  // not.
  if (i == v.size()) return v.find_first_of("+-") == std::string_view::npos;
  if (!Digit(v[i])) return false;
  while (i < v.size() && (NameChar(v[i]) || v[i] == '#' || v[i] == '@')) ++i;
  while (i < v.size() && Blank(v[i])) ++i;
  // Anything after the number and its trailing blanks makes it false, so "1 + x" is left for the
  // evaluator to walk.
  return i == v.size();
}

// The index of the "]" that closes the "[" at open, or npos.
std::size_t CloseBracket(std::string_view s, std::size_t open) {
  // Counts nesting: in "a[b[1]]" with open at 1 the depth goes 1, 2, 1, 0 and the result is 6, the
  // outer bracket.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    // A backslash takes the next character with it, so an escaped bracket does not count.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '[') ++depth;
    if (s[i] == ']' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Keeps the first reason given. Once one is set, the loop in Eval stops, so later text is not
// walked.
void Unknown(Reading& out, std::string why) {
  if (out.unknown.empty()) out.unknown = std::move(why);
}

// Follows an expression without computing it. Eval walks the text, passes subscripts to Subscript
// and names to Lookup, and both come back to Eval with the text they reach. What is found goes to
// out, which outlives this object and can be shared by several expressions; assigned covers just
// one.
struct Evaluator {
  const Vars& vars;
  Reading& out;
  std::set<std::string, std::less<>> assigned;  // names this expression has set so far

  void Lookup(std::string_view name, int depth) {
    // A name set earlier in the same expression already holds a number, since arithmetic assigns
    // nothing else; its old text no longer matters.
    if (assigned.contains(name) || vars.Numeric(name) || NumericSpecial(name)) return;
    auto v = vars.Value(name);
    if (!v) {
      Unknown(out, "the value of " + std::string(name) + " is not known");
      return;
    }
    if (IsPlainNumber(*v)) return;
    // Ends chains of plain names, including a value that names itself, such as x='x', which would
    // otherwise be followed again and again.
    if (depth >= kMaxValueDepth) {
      Unknown(out, "values that name values too deep");
      return;
    }
    // The value is an expression in its own right: with x='y+1', reading x leads on to y.
    Eval(*v, depth + 1);
  }

  // A subscript the evaluator expands and then evaluates.
  void Subscript(std::string_view sub, int depth) {
    // These stand for the whole array and hold no expression.
    if (sub == "@" || sub == "*") return;
    if (sub.find_first_of("$`") == std::string_view::npos) {
      Eval(sub, depth + 1);
      return;
    }
    // Plain parameters are expanded here; anything else (a command substitution, a
    // brace expansion with operators) is read as the script it is, and its result is
    // not known.
    std::string expanded;
    for (std::size_t i = 0; i < sub.size(); ++i) {
      if (sub[i] != '$' && sub[i] != '`') {
        expanded += sub[i];
        continue;
      }
      std::size_t j = i + 1;
      bool braced = j < sub.size() && sub[j] == '{';
      if (braced) ++j;
      std::size_t b = j;
      while (j < sub.size() && NameChar(sub[j])) ++j;
      std::string_view name = sub.substr(b, j - b);
      // Just $name and ${name} get past this. "$(cmd)", a backtick, "${x:-1}" and also "$1" end
      // here, and the whole subscript is handed over in expanded.
      if (sub[i] == '`' || !PlainName(name) || (braced && (j >= sub.size() || sub[j] != '}'))) {
        out.expanded.push_back(std::string(sub));
        Unknown(out, "a subscript made by a command as it runs");
        return;
      }
      if (vars.Numeric(name) || NumericSpecial(name)) {
        // Any digit would do: the exact number does not matter, only that it names nothing.
        expanded += '0';
      } else if (auto v = vars.Value(name)) {
        // Pasted in as text before the evaluation, as the shell does, so a value such as "b[1]"
        // brings its own name and subscript along.
        expanded += *v;
      } else {
        Unknown(out, "the value of " + std::string(name) + " is not known");
        return;
      }
      // The loop adds one more. With braces j is on the "}", without them it is one past the name:
      // in "$x+1" j is 2, i becomes 1, and the next character read is "+".
      i = braced ? j : j - 1;
    }
    Eval(expanded, depth + 1);
  }

  void Eval(std::string_view s, int depth) {
    // The depth is tested only in Lookup. Recursion through subscripts, such as x='a[$x]' read
    // inside a[$x], ends here instead, because each nested text spends its length from the budget.
    if (s.size() > out.budget) {
      // Set to 0 so that any further non-empty text read into the same result fails as well.
      out.budget = 0;
      Unknown(out, "too much arithmetic");
      return;
    }
    out.budget -= s.size();
    std::size_t i = 0;
    while (i < s.size() && out.unknown.empty()) {
      char c = s[i];
      // Takes the number as a whole; otherwise the letters of "0x1f" or "16#ff" would be read as
      // names.
      if (Digit(c)) {
        while (i < s.size() && (NameChar(s[i]) || s[i] == '#' || s[i] == '@')) ++i;
        continue;
      }
      // Operators, blanks and parentheses are stepped over without being parsed; only names and
      // what touches them matter.
      if (!NameStart(c)) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < s.size() && NameChar(s[i])) ++i;
      std::string name(s.substr(start, i - start));
      bool element = false;
      if (i < s.size() && s[i] == '[') {
        std::size_t close = CloseBracket(s, i);
        if (close == std::string_view::npos) {
          Unknown(out, "a subscript that does not close");
          return;
        }
        // An indexed array's subscript is arithmetic. An associative array's is a key, which is
        // expanded but not evaluated, so it is noted only when it holds an expansion.
        if (!vars.Associative(name)) {
          Subscript(s.substr(i + 1, close - i - 1), depth);
        } else if (s.substr(i + 1, close - i - 1).find_first_of("$`") != std::string_view::npos) {
          out.expanded.push_back(std::string(s.substr(i + 1, close - i - 1)));
        }
        i = close + 1;
        element = true;
      }
      // What follows: an assignment sets the name without reading it; a compound one
      // and ++/-- read it first.
      std::size_t k = i;
      while (k < s.size() && Blank(s[k])) ++k;
      std::size_t p = start;
      while (p > 0 && Blank(s[p - 1])) --p;
      // Looks back over blanks from the name, so "++ x" counts as well as "++x".
      bool pre = p >= 2 && ((s[p - 1] == '+' && s[p - 2] == '+') || (s[p - 1] == '-' && s[p - 2] == '-'));
      bool post = k + 1 < s.size() && ((s[k] == '+' && s[k + 1] == '+') || (s[k] == '-' && s[k + 1] == '-'));
      // A second "=" makes it a comparison: "x = 1" sets x, "x == 1" reads it.
      bool plain_set = k < s.size() && s[k] == '=' && (k + 1 >= s.size() || s[k + 1] != '=');
      // "x+=1" and "x<<=1" match, while "x<=1" does not, because "<" is missing from the list of
      // single operators. k can equal the size, where substr still gives an empty view.
      bool compound = (k + 1 < s.size() && s[k + 1] == '=' && std::string_view("+-*/%&|^").find(s[k]) != std::string_view::npos) ||
                      s.substr(k, 3) == "<<=" || s.substr(k, 3) == ">>=";
      if (!plain_set) {
        if (element && !vars.Value(name) && !vars.Numeric(name)) {
          // An element of an array the text does not make plain: its value is unknown.
          if (!assigned.contains(name)) Unknown(out, "the value of an element of " + name + " is not known");
        } else {
          Lookup(name, depth);
        }
      }
      // Comes after the lookup, so "x+=1" still follows the old value of x. The name then goes
      // into both sets: the local one spares later lookups in this expression, the one in out
      // tells the caller.
      if (plain_set || compound || pre || post) {
        assigned.insert(name);
        out.assigned.push_back(name);
      }
    }
  }
};

// The text of a parameter expansion inside arithmetic, as a number when it is one.
std::string ParamPiece(const shell::Tree& t, const shell::Node& n, const Vars& vars, std::string& unknown) {
  std::string_view text = t.Text(n);
  std::string_view name = text.substr(1);
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  // Lengths and counts ("$#", "${#x}"), the exit status and process ids: numbers, so a 0 can take
  // their place.
  if (name.starts_with('#') || name == "?" || name == "$" || name == "!") return "0";
  bool digit = name.size() == 1 && Digit(name[0]);
  if (digit || PlainName(name)) {
    if (vars.Numeric(name) || NumericSpecial(name)) return "0";
    // Returned as it stands, not evaluated here; the caller's later pass over the spliced text
    // follows any names in it.
    if (auto v = vars.Value(name)) return *v;
  }
  if (unknown.empty()) unknown = "the value of " + std::string(text) + " is not known";
  // Keeps the spliced text in one piece. Read drops that text anyway once a reason is set.
  return "0";
}

bool PrintsNumber(const shell::Tree& t, const shell::Node& subst);

// Source text of [from, to) with the expansions inside it replaced by what the
// arithmetic evaluator gets for them.
void Splice(const shell::Tree& t, const shell::Node& n, std::size_t from, std::size_t to, const Vars& vars,
            std::string& unknown, std::string& out, std::size_t& cursor) {
  // cursor is the source offset up to which text has been copied or replaced. Recursive calls
  // share it, so each piece of source is handled once and in order.
  const std::string& src = t.Source(n.src);
  for (const shell::Node* k : n.kids) {
    if (k->end <= cursor || k->pos >= to) continue;
    if (k->kind == Kind::Word) {
      Splice(t, *k, from, to, vars, unknown, out, cursor);
      continue;
    }
    if (k->kind == Kind::DblQuoted && k->pos >= cursor && k->end <= to) {
      // The quotes go; what is inside is expanded as the word's own parts.
      out.append(src, cursor, k->pos - cursor);
      // Steps over the opening quote, which is two characters long in $"...".
      cursor = k->pos + (k->dollar ? 2 : 1);
      Splice(t, *k, from, to, vars, unknown, out, cursor);
      // Copies what follows the last expansion inside the quotes, up to but not including the
      // closing quote. With x known as 5, "$x" in double quotes followed by +1 ends up as 5+1.
      if (k->end - 1 > cursor) out.append(src, cursor, k->end - 1 - cursor);
      cursor = k->end;
      continue;
    }
    // Leaves cursor where it is, so plain text is copied by the next append or by the tail copy in
    // SpliceRange.
    if (k->kind == Kind::Lit || k->kind == Kind::ExtGlob || k->pos < cursor) continue;
    out.append(src, cursor, k->pos - cursor);
    switch (k->kind) {
      case Kind::SglQuoted:
        out += k->dollar ? shell::DecodeDollarSingle(k->content) : std::string(k->content);
        break;
      case Kind::ParamExp:
        out += ParamPiece(t, *k, vars, unknown);
        break;
      case Kind::CmdSubst:
      case Kind::ProcSubst:
        // The output is accepted as a number only for commands that PrintsNumber recognises;
        // otherwise the reason is set and the 0 below merely fills the gap.
        if (!PrintsNumber(t, *k) && unknown.empty()) unknown = "the output of a command is read as arithmetic";
        out += '0';
        break;
      default:
        // A nested $(( )) is read on its own; its value is a number.
        out += '0';
        break;
    }
    cursor = k->end;
  }
  (void)from;
}

// from and to are offsets into the node's source, not into its text. For "n+$x" with x known as
// "y*2" the result is "n+y*2".
std::string SpliceRange(const shell::Tree& t, const shell::Node& n, std::size_t from, std::size_t to, const Vars& vars,
                        std::string& unknown) {
  std::string out;
  std::size_t cursor = from;
  Splice(t, n, from, to, vars, unknown, out, cursor);
  const std::string& src = t.Source(n.src);
  if (cursor < to) out.append(src, cursor, to - cursor);
  return out;
}

void Read(std::string_view text, std::string unknown, const Vars& vars, Reading& out) {
  if (!unknown.empty()) {
    Unknown(out, std::move(unknown));
    return;
  }
  Expression(text, vars, out);
}

bool IsArithTest(std::string_view op) {
  return op == "-eq" || op == "-ne" || op == "-lt" || op == "-le" || op == "-gt" || op == "-ge";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

void TestClause(const shell::Tree& t, const shell::Node& n, const Vars& vars, Reading& out) {
  const std::string& src = t.Source(n.src);
  const shell::NodeList& w = n.kids;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::string_view text = t.Text(*w[i]);
    // The operand of -v is a name, not an expression, so only its subscript is evaluated.
    if (text == "-v" && i + 1 < w.size()) {
      std::string unknown;
      std::string name = WordText(t, *w[i + 1], vars, unknown);
      if (!unknown.empty()) Unknown(out, unknown);
      else NameRef(name, vars, out);
      ++i;
      continue;
    }
    if (i + 1 >= w.size()) break;
    // The operator has no entry of its own in the list, so it is recovered from the source between
    // two neighbouring operands: " -eq " in [[ a -eq b ]].
    std::string_view between(src.data() + w[i]->end, w[i + 1]->pos - w[i]->end);
    if (!IsArithTest(Trim(between))) continue;
    for (const shell::Node* operand : {w[i], w[i + 1]}) {
      std::string unknown;
      std::string e = WordText(t, *operand, vars, unknown);
      Read(e, unknown, vars, out);
    }
    // Skips the right operand too, so it is not tried as the left side of another comparison.
    ++i;
  }
}

void ParamExp(const shell::Tree& t, const shell::Node& n, const Vars& vars, Reading& out) {
  std::string_view text = t.Text(n);
  // A plain $x has no subscript, offset or operator to read, and the shortest braced form, ${x},
  // has four characters.
  if (!text.starts_with("${") || text.size() < 4) return;
  std::size_t base = n.pos + 2;
  std::string_view body = text.substr(2, text.size() - 3);
  std::size_t i = 0;
  bool indirect = false;
  if (body.size() > 1 && body[0] == '#' && (NameChar(body[1]) || body[1] == '@' || body[1] == '*')) i = 1;
  else if (body.size() > 1 && body[0] == '!' && NameStart(body[1])) indirect = true, i = 1;
  std::size_t nb = i;
  if (i < body.size() && Digit(body[i])) {
    while (i < body.size() && Digit(body[i])) ++i;
  } else if (i < body.size() && (body[i] == '@' || body[i] == '*')) {
    ++i;  // ${@:offset}: the positional parameters
  } else {
    while (i < body.size() && NameChar(body[i])) ++i;
  }
  std::string name(body.substr(nb, i - nb));
  if (name.empty()) return;
  if (i < body.size() && body[i] == '[') {
    std::size_t close = CloseBracket(body, i);
    if (close == std::string_view::npos) return;
    std::string_view sub = body.substr(i + 1, close - i - 1);
    if (indirect && (sub == "@" || sub == "*")) return;  // ${!a[@]}: the keys
    if (sub != "@" && sub != "*" && !vars.Associative(name)) {
      std::string unknown;
      // i and close count from the start of body; adding base turns them into source offsets.
      std::string e = SpliceRange(t, n, base + i + 1, base + close, vars, unknown);
      Read(e, unknown, vars, out);
    }
    i = close + 1;
  } else if (indirect) {
    if (i < body.size() && (body[i] == '@' || body[i] == '*')) return;  // ${!prefix@}: names
    // ${!x}: the value of x is a name, looked up with its subscript evaluated.
    if (vars.Numeric(name)) return;
    // With x='a[$(cmd)]', ${!x} expands and evaluates that subscript, so the value goes through
    // NameRef.
    if (auto v = vars.Value(name)) NameRef(*v, vars, out);
    else Unknown(out, "the name ${!" + name + "} stands for is not known");
  }
  std::string_view rest = body.substr(i);
  // ":" followed by one of "-=?+" is a default, assignment, error or alternative, not a substring.
  // "${s:-1}" is thus left out, while "${s: -1}", with its blank, is arithmetic.
  if (rest.size() > 1 && rest[0] == ':' && std::string_view("-=?+").find(rest[1]) == std::string_view::npos) {
    // ${s:offset:length}: both are arithmetic.
    std::string unknown;
    // Offset and length are read as one text; Eval steps over the ":" between them like any
    // operator.
    std::string e = SpliceRange(t, n, base + i + 1, base + body.size(), vars, unknown);
    Read(e, unknown, vars, out);
  } else if (rest == "@P") {
    // Prompt expansion runs the value's substitutions.
    if (body[nb + name.size()] == '[') {
      Unknown(out, "a prompt expansion of an array element");
    } else if (auto v = vars.Value(name)) {
      out.expanded.push_back(*v);
    } else if (!vars.Numeric(name)) {
      Unknown(out, "the value ${" + name + "@P} expands is not known");
    }
  }
}

// The plain word of a call's argument, or nullopt when it holds expansions.
std::optional<std::string> Literal(const shell::Tree& t, const shell::Node& w) {
  if (shell::HasExpansion(w)) return std::nullopt;
  return shell::Unquote(t, w);
}

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), Digit); }

// The command a substitution runs prints a number whatever the files hold.
bool PrintsNumber(const shell::Tree& t, const shell::Node& subst) {
  // Exactly one statement: "$(a; b)" prints the output of both, so it is refused.
  if (subst.kind != Kind::CmdSubst || subst.kids.size() != 1) return false;
  const shell::Node* st = subst.kids[0];
  // A pipeline prints what its last command prints.
  while (st && st->kind == Kind::Stmt && st->cmd && st->cmd->kind == Kind::BinaryCmd && st->cmd->op == "|" &&
         st->cmd->kids.size() == 2) {
    st = st->cmd->kids[1];
  }
  if (!st || st->kind != Kind::Stmt || !st->cmd || st->cmd->kind != Kind::CallExpr || st->cmd->args.empty()) {
    return false;
  }
  std::vector<std::string> argv;
  for (const shell::Node* w : st->cmd->args) {
    auto l = Literal(t, *w);
    if (!l) {
      // An echo of something numeric, such as "echo $#", is still a number; the "0" satisfies the
      // digit test for echo below.
      if (!argv.empty() && argv[0] == "echo" && NumericWord(t, *w)) {
        argv.push_back("0");
        continue;
      }
      return false;
    }
    argv.push_back(*l);
  }
  std::string_view name = argv[0];
  // Drops the directory, so "/usr/bin/wc" is treated as "wc".
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto rest_all = [&](auto pred) { return std::all_of(argv.begin() + 1, argv.end(), pred); };
  if (name == "wc" || name == "nproc") {
    // A file operand would make wc print the file's name next to the count, so only options are
    // accepted.
    return rest_all([](const std::string& a) { return a.starts_with("-"); });
  }
  if (name == "seq") return rest_all([](const std::string& a) { return AllDigits(a) || a == "-w"; });
  if (name == "date") {
    return argv.size() == 2 && (argv[1] == "+%s" || argv[1] == "+%s%N" || argv[1] == "+%N");
  }
  if (name == "id") {
    // At least one option is needed, since a bare id prints names too; -n is refused for the same
    // reason.
    return argv.size() >= 2 && rest_all([](const std::string& a) { return a == "-u" || a == "-g" || a == "-r"; });
  }
  if (name == "getconf") return argv.size() == 2;
  if (name == "echo") return argv.size() >= 2 && rest_all([](const std::string& a) { return AllDigits(a); });
  if (name == "git") return argv.size() >= 3 && argv[1] == "rev-list" && argv[2] == "--count";
  if (name == "grep") {
    // grep -c prints one count for one file (several print "name:count").
    std::size_t operands = 0;
    bool count = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      // With -e or -f the pattern is not an operand, and the count of operands below would no
      // longer tell how many files there are.
      if (argv[i] == "-e" || argv[i] == "-f") return false;
      if (argv[i].starts_with("-") && argv[i].size() > 1 && !argv[i].starts_with("--")) {
        // Finds c in a cluster as well, as in "-ic".
        count = count || argv[i].find('c') != std::string::npos;
      } else if (argv[i] == "--count") {
        count = true;
      } else if (!argv[i].starts_with("--")) {
        ++operands;
      }
    }
    // Two operands are the pattern and one file: "grep -c x a" passes, "grep -c x a b" does not.
    return count && operands <= 2;
  }
  return false;
}

}  // namespace

bool PlainNumber(std::string_view value) { return IsPlainNumber(value); }

void Expression(std::string_view text, const Vars& vars, Reading& out) {
  // Starts with no assigned names, so an assignment in one expression does not carry over to the
  // next through this object. The budget and the first reason in out do carry over.
  Evaluator e{vars, out, {}};
  e.Eval(text, 0);
}

void NameRef(std::string_view text, const Vars& vars, Reading& out) {
  std::size_t open = text.find('[');
  // A name without a subscript has nothing to evaluate.
  if (open == std::string_view::npos || open == 0) return;
  std::string_view name = text.substr(0, open);
  if (!PlainName(name)) return;
  std::size_t close = text.rfind(']');
  if (close == std::string_view::npos || close < open) return;
  std::string_view sub = text.substr(open + 1, close - open - 1);
  if (vars.Associative(name)) {
    // A key is expanded as a word, not evaluated.
    if (sub.find_first_of("$`") != std::string_view::npos) out.expanded.push_back(std::string(sub));
    return;
  }
  Evaluator e{vars, out, {}};
  // Goes straight to the subscript: looking a name up evaluates its index but does not read the
  // element's value as an expression.
  e.Subscript(sub, 0);
}

void Context(const shell::Tree& t, const shell::Node& n, const Vars& vars, Reading& out) {
  switch (n.kind) {
    case Kind::ArithmCmd:
    case Kind::ArithmExp: {
      std::string_view text = t.Text(n);
      std::size_t from, to;
      if (text.starts_with("$((")) {
        // For "$((x+1))" the size is 8, so from is 3 and to is 6, which leaves "x+1".
        from = 3, to = text.size() - 2;
      } else if (text.starts_with("$[")) {
        from = 2, to = text.size() - 1;
      } else {
        // (( )) and the header of for (( )).
        std::size_t open = text.find("((");
        if (open == std::string_view::npos || text.size() < open + 4) return;
        from = open + 2, to = text.size() - 2;
      }
      if (to < from) return;
      std::string unknown;
      std::string e = SpliceRange(t, n, n.pos + from, n.pos + to, vars, unknown);
      Read(e, unknown, vars, out);
      return;
    }
    case Kind::TestClause:
      TestClause(t, n, vars, out);
      return;
    case Kind::ParamExp:
      ParamExp(t, n, vars, out);
      return;
    default:
      return;
  }
}

void AssignIndex(const shell::Tree& t, const shell::Node& a, const Vars& vars, Reading& out) {
  // Keys of an associative array are words, not arithmetic.
  if (vars.Associative(a.name)) return;
  for (const shell::Node* k : a.kids) {
    // A word child other than the assigned value is the subscript, as in a[i]=v.
    if (k->kind == Kind::Word && k != a.word) {
      std::string unknown;
      std::string e = SpliceRange(t, *k, k->pos, k->end, vars, unknown);
      Read(e, unknown, vars, out);
    }
    if (k->kind != Kind::ArrayExpr) continue;
    // (  [i]=v ... ): each index is arithmetic.
    for (const shell::Node* w : k->kids) {
      std::string unknown;
      std::string text = WordText(t, *w, vars, unknown);
      if (!text.starts_with('[')) continue;
      std::size_t close = CloseBracket(text, 0);
      // An index needs "=" right after its bracket; an element such as "[ab]c" is an ordinary
      // value.
      if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != '=') continue;
      // For "[2]=v" close is 2, so one character is taken: "2".
      Read(std::string_view(text).substr(1, close - 1), unknown, vars, out);
    }
  }
}

void Command(const shell::Tree& t, const shell::Node& call, const Vars& vars, Reading& out) {
  const shell::NodeList& args = call.args;
  if (args.empty()) return;
  auto head = Literal(t, *args[0]);
  // A command name made by an expansion is not followed any further.
  if (!head) return;
  const std::string& name = *head;
  auto text = [&](const shell::Node& w) {
    std::string unknown;
    std::string s = WordText(t, w, vars, unknown);
    return std::pair{s, unknown};
  };
  auto name_ref = [&](const shell::Node& w) {
    auto [s, unknown] = text(w);
    if (!unknown.empty()) {
      Unknown(out, unknown);
      return;
    }
    NameRef(s, vars, out);
  };
  if (name == "let") {
    // Each argument of let is an expression of its own.
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto [s, unknown] = text(*args[i]);
      Read(s, unknown, vars, out);
    }
    return;
  }
  if (name == "declare" || name == "typeset" || name == "local" || name == "export" || name == "readonly") {
    bool integer = false, nameref = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto [s, unknown] = text(*args[i]);
      if ((s.starts_with("-") || s.starts_with("+")) && unknown.empty()) {
        // The flags add up over the option words and apply to the names that come after them.
        if (s[0] == '-') integer |= s.find('i') != std::string::npos, nameref |= s.find('n') != std::string::npos;
        continue;
      }
      std::size_t eq = s.find('=');
      std::string lhs = s.substr(0, eq);
      // The subscript on the left is evaluated whatever the options are.
      if (lhs.find('[') != std::string::npos) NameRef(lhs, vars, out);
      if (eq == std::string::npos) continue;
      std::string value = s.substr(eq + 1);
      // With -i the assigned value itself is arithmetic; with -n, below, it is a name whose
      // subscript counts.
      if (integer) Read(value, unknown, vars, out);
      if (nameref) {
        if (!unknown.empty()) Unknown(out, unknown);
        else NameRef(value, vars, out);
      }
    }
    return;
  }
  if (name == "printf") {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      auto l = Literal(t, *args[i]);
      // The first word that is not an option is the format, and a "-v" after it is just data.
      if (!l || *l == "--" || !l->starts_with("-")) break;
      if (*l == "-v") {
        name_ref(*args[i + 1]);
        break;
      }
    }
    return;
  }
  if (name == "read") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto l = Literal(t, *args[i]);
      if (l && l->starts_with("-") && l->size() > 1) {
        // Options that take a value, the value in the same word or the next.
        char last = l->back();
        // "-n 5" skips two words, "-n5" only one, because there the value is already inside the
        // word.
        if (std::string_view("adinNptu").find(last) != std::string_view::npos && l->size() == 2) ++i;
        continue;
      }
      name_ref(*args[i]);
    }
    return;
  }
  if (name == "unset") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto l = Literal(t, *args[i]);
      if (l && l->starts_with("-")) continue;
      name_ref(*args[i]);
    }
    return;
  }
  if (name == "test" || name == "[") {
    // Unlike [[ ]], test and [ accept only plain integers for -eq and its kin, so -v is the one
    // operator followed here.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      auto l = Literal(t, *args[i]);
      if (l && *l == "-v") name_ref(*args[i + 1]);
    }
  }
}

std::string WordText(const shell::Tree& t, const shell::Node& word, const Vars& vars, std::string& unknown) {
  return SpliceRange(t, word, word.pos, word.end, vars, unknown);
}

bool NumericWord(const shell::Tree& t, const shell::Node& word) {
  const shell::NodeList* parts = &word.kids;
  // Looks through a pair of double quotes that spans the whole word, so "$#" in quotes is judged
  // like $# alone.
  if (parts->size() == 1 && (*parts)[0]->kind == Kind::DblQuoted) parts = &(*parts)[0]->kids;
  // An empty word is not a number.
  if (parts->empty()) return false;
  // Each part has to be numeric by itself; digits placed side by side, as in 1$#, still make
  // digits.
  for (const shell::Node* p : *parts) {
    switch (p->kind) {
      case Kind::Lit:
        if (!AllDigits(t.Text(*p))) return false;
        break;
      case Kind::ArithmExp:
        break;
      case Kind::CmdSubst:
        if (!PrintsNumber(t, *p)) return false;
        break;
      case Kind::ParamExp: {
        std::string_view s = t.Text(*p);
        if (s != "$#" && s != "$?" && s != "$$" && s != "$!" && !s.starts_with("${#")) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Wraps the text in a here-document with an unquoted delimiter: the shell expands parameters,
// substitutions and arithmetic in such a body, while ":" ignores the input. The delimiter grows by
// "_" until the text does not contain it, so the text cannot end the body early.
std::string AsScript(std::string_view text) {
  std::string delim = "TESSARIN_EXPANDED";
  while (text.find(delim) != std::string_view::npos) delim += '_';
  std::string out = ": <<" + delim + "\n";
  out += text;
  out += "\n" + delim + "\n";
  return out;
}

}  // namespace guard::arith
