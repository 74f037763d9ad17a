// The recursive-descent parser. It reads the script character by character (bash's
// lexer depends on where it is in the grammar, so there is no separate token pass) and
// fails by throwing a private exception that Parse turns into a SyntaxError.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>

#include "lib/shell/shell.h"

namespace shell {

namespace {

// Fail carries a message and the byte offset it refers to, counted in the text of the parser that
// threw it. heredocParts catches it to keep a failed expansion as text and backquote catches it to
// mark its part opaque. Otherwise it climbs to Parse or ParsePartial, where ErrorAt turns the
// offset into a line and column.
struct Fail {
  std::string msg;
  std::size_t off;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// These characters end an unquoted word, and reservedAt uses the same set to decide that a
// reserved word is complete. Adding one here therefore changes both how words split and where
// keywords are recognised.
bool isMeta(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case ';': case '&': case '|': case '<': case '>': case '(': case ')':
      return true;
    default:
      return false;
  }
}
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// These words end a list, but only where a command could start or end. In "echo done" the loop in
// simple reads "done" as an argument, because it never asks stopWordHere. stopWordHere filters on
// the first letter before it searches this table, so a new entry with another first letter needs
// that filter extended too.
constexpr std::array<std::string_view, 8> kStopWords = {"then", "else", "elif", "fi", "do", "done", "esac", "}"};

}  // namespace

namespace {

// The arena of the parse under way on this thread: the lists of its tree grow in it.
thread_local std::pmr::memory_resource* parse_arena = nullptr;

}  // namespace

// Moves the elements to a block with room for at least need of them. size_ does not change here.
void NodeList::Grow(std::size_t need) {
  // Lists grow only while their tree is parsed; should one grow outside a parse, it
  // takes its storage from the heap (and keeps it) rather than fail.
  std::pmr::memory_resource* r = parse_arena ? parse_arena : std::pmr::new_delete_resource();
  // Doubling keeps repeated appends cheap: an empty list goes to 2 slots, then 4, then 8. A larger
  // request wins over doubling, so need = 5 with cap_ = 2 gives 5 slots.
  std::size_t cap = std::max<std::size_t>({need, std::size_t{2} * cap_, 2});
  auto* grown = static_cast<Node**>(r->allocate(cap * sizeof(Node*), alignof(Node*)));
  std::copy(data_, data_ + size_, grown);
  // The old storage stays in the arena, which frees everything at once.
  data_ = grown;
  cap_ = static_cast<std::uint32_t>(cap);
}

// One Parser reads one entry of the tree's sources_. The read position p_ is shared by all the
// methods: each parse method starts at p_, leaves it behind what it consumed, and those that try a
// reading and give it up put p_ back themselves.
class Parser {
 public:
  // s_ views the tree's own copy of the text, not the caller's script, so the source must already
  // be in t.sources_ when the parser is built. Node contents and names are slices of that copy.
  // The options are held by reference and must outlive the parser.
  Parser(Tree& t, std::uint16_t src, const ParseOptions& o, int depth)
      : t_(t), src_(src), s_(t.sources_[src]), n_(s_.size()), o_(o), depth_(depth), outer_arena_(parse_arena) {
    // NodeList::Grow has no access to the parser, so the arena reaches it through the thread-local
    // pointer. backquote builds a second Parser while the first is still at work, which is why the
    // previous value is saved and put back by the destructor, also when a Fail unwinds.
    parse_arena = &t_.arena_;
  }
  ~Parser() { parse_arena = outer_arena_; }
  // A copy would put the saved arena pointer back a second time, at the wrong moment.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Node* Program() {
    Node* f = make(Kind::File, 0);
    top_ = true;
    auto list = parseList();
    // parseList also stops at a terminator that belongs to an enclosing construct, such as ")" or
    // "fi". At the top level nothing encloses the list, so any text left over is an error.
    if (p_ < n_) fail(fmt::format("unexpected {}", tokenName()));
    // A script may end on the line that opens a here-document, with no newline to trigger the
    // reading. Such documents still get their hdoc node here, with an empty body.
    readHeredocs();
    f->kids = std::move(list);
    f->end = static_cast<std::uint32_t>(n_);
    return f;
  }

 private:
  Tree& t_;
  std::uint16_t src_;
  std::string_view s_;
  std::size_t n_;
  std::size_t p_ = 0;
  const ParseOptions& o_;
  int depth_;
  std::pmr::memory_resource* outer_arena_;
  std::vector<Node*> pending_;  // here-documents whose bodies start after the next newline
  // Set once an unclosed arithmetic for header swallowed the rest of the script: bash
  // then accepts whatever constructs are still open.
  bool swallowed_ = false;
  // Once this is true, the constructs still open return what they have without asking for their
  // closing word. A new construct with a closing token needs the same test before it reports that
  // token as missing.
  bool swallowedEnd() const { return swallowed_ && p_ >= n_; }

  // The top-level statements that bash would already have run when reading stopped:
  // it runs each line's commands once the line (and its here-documents) is read.
  bool top_ = false;
  // newline counts up and never resets, so parseList can compare the value before and after
  // linebreak to learn whether a line ended between two top-level statements.
  std::size_t newlines_ = 0;
  std::vector<Node*> done_;
  std::size_t doneOff_ = 0;

 public:
  // A File of the complete top-level lines read before a failure.
  Node* CompleteLines() {
    Node* f = make(Kind::File, 0);
    // done_ holds just the statements whose line was finished. For "echo a\nif" the newline at
    // offset 6 moves "echo a" into done_ and sets doneOff_ to 7. The failure at "if" then leaves a
    // File with that one statement and end 7.
    for (Node* st : done_) f->kids.push_back(st);
    f->end = static_cast<std::uint32_t>(doneOff_);
    return f;
  }
  std::size_t CompleteEnd() const { return doneOff_; }

 private:

  // Guards the C++ stack: each recursive method holds one Deeper while it runs. Levels count
  // calls, not visible nesting, so a plain word in a plain top-level command already sits at level
  // 4, through parseList, pipeline, command and word.
  struct Deeper {
    Parser& p;
    explicit Deeper(Parser& pp) : p(pp) {
      if (++p.depth_ > p.o_.max_depth) p.fail("nesting too deep");
    }
    ~Deeper() { --p.depth_; }
  };

  // The error is placed at p_, so a caller that has read ahead must first put p_ back on the
  // offending token, or use failAt.
  [[noreturn]] void fail(std::string msg) { throw Fail{std::move(msg), p_}; }
  [[noreturn]] void failAt(std::string msg, std::size_t off) { throw Fail{std::move(msg), off}; }

  Node* make(Kind k, std::size_t pos) {
    // Nodes are never destroyed one by one: the arena goes at once with its tree.
    static_assert(std::is_trivially_destructible_v<Node>);
    // The node lives in the tree's arena, so no one deletes it, and a parse that is given up just
    // leaves its nodes there unreferenced. node_count_ includes those as well.
    Node& n = *new (t_.arena_.allocate(sizeof(Node), alignof(Node))) Node();
    ++t_.node_count_;
    n.kind = k;
    n.src = src_;
    n.pos = static_cast<std::uint32_t>(pos);
    // A new node is empty, with end equal to pos. Its maker must set the end, mostly through close
    // once p_ stands behind the construct.
    n.end = static_cast<std::uint32_t>(pos);
    return &n;
  }
  void close(Node* n) { n->end = static_cast<std::uint32_t>(p_); }
  // A statement ends where its last part ends, not after the blanks that follow it.
  static void closeStmt(Node* st) {
    for (const Node* k : st->kids) st->end = std::max(st->end, k->end);
  }

  // Reading past the end gives '\0', so callers can look ahead without a bounds check. A NUL byte
  // in the script looks the same, which is why tests for the end compare p_ with n_ instead.
  char at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }
  char cur() const { return at(p_); }
  bool starts(std::string_view w) const { return s_.substr(p_, w.size()) == w; }
  bool startsAt(std::size_t i, std::string_view w) const { return i <= n_ && s_.substr(i, w.size()) == w; }

  std::string tokenName() const {
    if (p_ >= n_) return "end of file";
    if (cur() == '\n') return "newline";
    // Shows the first character, even a metacharacter, and then up to seven more until the next
    // metacharacter, so "foobarbaz" is reported as "foobarba".
    std::size_t e = p_ + 1;
    while (e < n_ && e < p_ + 8 && !isMeta(s_[e])) ++e;
    return fmt::format("token `{}'", s_.substr(p_, std::max<std::size_t>(1, std::min(e, n_) - p_)));
  }

  // ---- blanks, comments, newlines ------------------------------------------------

  void skipBlanks() {
    for (;;) {
      if (isBlank(cur())) {
        ++p_;
      } else if (cur() == '\\' && at(p_ + 1) == '\n') {
        // A backslash followed by a newline joins two lines. It is skipped without calling
        // newline, so it neither starts the reading of here-document bodies nor counts as a
        // finished line.
        p_ += 2;
      } else {
        return;
      }
    }
  }
  void skipComment() {
    // Callers must be at a place where a word could begin, since '#' inside a word, as in a#b, is
    // plain text. The newline itself stays unread so that newline can act on it.
    if (cur() == '#') {
      while (p_ < n_ && s_[p_] != '\n') ++p_;
    }
  }
  bool newline() {
    if (cur() != '\n') return false;
    // The step over the newline comes first, because the waiting bodies begin on the next line.
    // readHeredocs then moves p_ behind the last delimiter, so for the caller the bodies are part
    // of this line break.
    ++p_;
    readHeredocs();
    ++newlines_;
    return true;
  }
  // Blanks, comments and newlines.
  void linebreak() {
    for (;;) {
      skipBlanks();
      skipComment();
      if (!newline()) return;
    }
  }

  // ---- here-documents ------------------------------------------------------------

  void readHeredocs() {
    if (pending_.empty()) return;
    // The list is emptied before the bodies are read. A substitution inside a body can open
    // here-documents of its own, and its newlines call this method again, which must not find the
    // outer documents still waiting.
    auto docs = std::move(pending_);
    pending_.clear();
    for (Node* r : docs) {
      // Several documents opened on one line follow each other in order, and each one starts where
      // the previous one left p_. Take "cat <<E\nhi\nE\nls": the body starts at 8, the line "E" is
      // found at 11, so the body is [8, 11), which is "hi\n", and reading goes on at 13 with "ls".
      std::string delim = Unquote(t_, *r->word);
      bool strip = r->op == "<<-";
      std::size_t start = p_, body_end = n_, next = n_;
      std::size_t q = p_;
      while (q < n_) {
        std::size_t eol = s_.find('\n', q);
        if (eol == std::string_view::npos) eol = n_;
        std::size_t b = q;
        // The tabs are skipped just to compare the line with the delimiter. The node covers the
        // source as written, so the body keeps its leading tabs in the tree.
        if (strip) {
          while (b < eol && s_[b] == '\t') ++b;
        }
        // The whole line must equal the delimiter, so a trailing blank makes it an ordinary body
        // line.
        if (s_.substr(b, eol - b) == delim) {
          body_end = q;
          next = eol < n_ ? eol + 1 : n_;
          break;
        }
        q = eol + 1;
      }
      // Without a delimiter line the body runs to the end of the text, which is not treated as an
      // error.
      if (q >= n_) body_end = next = n_;
      Node* w = make(Kind::Word, start);
      w->end = static_cast<std::uint32_t>(body_end);
      if (body_end > start) {
        // A quoted delimiter, as in <<'E', turns expansions off, so the body is one literal and
        // nothing in it is parsed.
        if (r->quoted_delim) {
          Node* lit = make(Kind::Lit, start);
          lit->end = w->end;
          lit->content = s_.substr(start, body_end - start);
          w->kids.push_back(lit);
        } else {
          heredocParts(w, start, body_end);
        }
      }
      r->hdoc = w;
      r->kids.push_back(w);
      p_ = next;
    }
  }

  // The parts of an unquoted here-document body: expansions are parsed, quotes are
  // plain text. bash does not check the text inside a body's substitutions when it
  // reads the script, so a part that does not parse is kept as text.
  void heredocParts(Node* w, std::size_t b, std::size_t e) {
    std::size_t saved_n = n_, saved_p = p_;
    // Lowering n_ makes the end of the body look like the end of the script, so an unclosed
    // expansion fails there instead of reading on into the commands that follow. assignment uses
    // the same method for the text of a subscript.
    n_ = e;
    p_ = b;
    Node* lit = nullptr;
    while (p_ < n_) {
      char c = cur();
      if (c == '$' || c == '`') {
        std::size_t start = p_;
        std::size_t mark = t_.node_count_;
        try {
          Node* part = c == '$' ? dollar() : backquote(false);
          if (part) {
            w->kids.push_back(part);
            lit = nullptr;
            continue;
          }
        } catch (const Fail&) {
          // Keep the text; nodes made on the failed path stay unreferenced.
          (void)mark;
          p_ = start;
        }
        // Either the expansion failed or the character starts none. Only this one byte becomes
        // text, and the loop then tries the rest again, so a later expansion in the same body is
        // still found.
        ++p_;
        addLit(w, lit, start);
        continue;
      }
      std::size_t start = p_;
      // An escaped character is taken together with its backslash, so that \$x does not start an
      // expansion.
      p_ += (c == '\\' && p_ + 1 < n_) ? 2 : 1;
      addLit(w, lit, start);
    }
    n_ = saved_n;
    p_ = saved_p;
  }

  // Extends the running literal part of w to p_, or starts one at start.
  void addLit(Node* w, Node*& lit, std::size_t start) {
    // The caller holds lit and sets it to null after any other part, so text on both sides of an
    // expansion becomes two literals. Content is recomputed from the literal's start to p_, which
    // requires the text in between to be contiguous.
    if (!lit) {
      lit = make(Kind::Lit, start);
      w->kids.push_back(lit);
    }
    lit->end = static_cast<std::uint32_t>(p_);
    lit->content = s_.substr(lit->pos, lit->end - lit->pos);
  }

  // ---- lists ---------------------------------------------------------------------

  bool stopWordHere() const {
    char c = cur();
    // A cheap filter on the first letters of kStopWords, because this test runs at nearly every
    // command boundary.
    if (c != 't' && c != 'e' && c != 'f' && c != 'd' && c != '}') return false;
    for (std::string_view w : kStopWords) {
      if (reservedAt(w)) return true;
    }
    return false;
  }
  bool reservedAt(std::string_view w) const {
    if (!startsAt(p_, w)) return false;
    std::size_t e = p_ + w.size();
    // A reserved word must be followed by a metacharacter or the end of the text, so "done;"
    // matches "done" while "donefile" and "done$x" do not.
    return e >= n_ || isMeta(s_[e]);
  }
  bool listEnd() const {
    if (p_ >= n_) return true;
    char c = cur();
    if (c == ')') return true;
    // ";;", ";&" and ";;&" end a case item and are left for caseClause. A single ';' separates
    // statements and is consumed by parseList.
    if (c == ';' && (at(p_ + 1) == ';' || at(p_ + 1) == '&')) return true;
    return stopWordHere();
  }

  NodeList list() { return NodeList(); }

  // Reads statements until listEnd and leaves the terminator to the caller, who checks that it is
  // the right one. The result may be empty; compoundList is the variant that refuses that.
  NodeList parseList() {
    Deeper d(*this);
    bool top = top_;
    // Clearing the flag here keeps nested lists from recording statements, since only the list
    // that Program starts may fill done_.
    top_ = false;
    NodeList out = list();
    for (;;) {
      std::size_t lines = newlines_;
      linebreak();
      // The count is taken anew in each round, so a newline inside a compound command does not
      // finish the statements before it. In "a; if b\nthen" the statement "a" stays out of done_,
      // because its line goes on into the unfinished "if".
      if (top && newlines_ != lines) {
        for (std::size_t i = done_.size(); i < out.size(); ++i) done_.push_back(out[i]);
        doneOff_ = p_;
      }
      if (listEnd()) break;
      Node* st = andOr();
      skipBlanks();
      skipComment();
      char c = cur();
      // '&' puts the whole and-or list in the background, so in "a && b &" the mark lands on the
      // statement that wraps both. "&&" and "&>" are other operators and must not be cut in half
      // here.
      if (c == '&' && at(p_ + 1) != '&' && at(p_ + 1) != '>') {
        ++p_;
        st->background = true;
        close(st);
      } else if (c == ';' && at(p_ + 1) != ';' && at(p_ + 1) != '&') {
        ++p_;
      } else if (c == '\n' || listEnd()) {
        // The next round reads the newline, or the caller the terminator.
      } else {
        // Two commands need a separator, so something like "(a) b" cannot run on into a second
        // statement.
        fail(fmt::format("unexpected {}", tokenName()));
      }
      out.push_back(st);
    }
    return out;
  }

  // A list that must hold at least one command (bodies of compound commands).
  NodeList compoundList(const char* where) {
    std::size_t start = p_;
    auto list = parseList();
    // For "if true; then fi" the list stops at once on "fi", and the message reads "unexpected
    // token `fi' (empty then branch)".
    if (list.empty() && !swallowedEnd()) failAt(fmt::format("unexpected {} (empty {})", tokenName(), where), std::max(start, p_));
    return list;
  }

  void expectWord(std::string_view w) {
    linebreak();
    if (swallowedEnd()) return;
    if (!reservedAt(w)) fail(fmt::format("expected `{}' but found {}", w, tokenName()));
    p_ += w.size();
  }

  // "&&" and "||" have equal rank and group to the left: "a && b || c" becomes (a && b) || c. A
  // newline is allowed after the operator, and here-documents opened on the left side get their
  // bodies read at that point.
  Node* andOr() {
    Node* left = pipeline(true);
    for (;;) {
      skipBlanks();
      std::string_view op;
      if (starts("&&")) op = "&&";
      else if (starts("||")) op = "||";
      else return left;
      p_ += 2;
      linebreak();
      Node* right = pipeline(true);
      left = binary(op, left, right);
    }
  }

  Node* binary(std::string_view op, Node* left, Node* right) {
    // The BinaryCmd is wrapped in a Stmt of its own, so that the result can be negated, put in the
    // background or used as the left side of the next operator, just like a simple statement.
    Node* st = make(Kind::Stmt, left->pos);
    Node* b = make(Kind::BinaryCmd, left->pos);
    b->op = op;
    b->kids = {left, right};
    b->end = right->end;
    st->cmd = b;
    st->kids.push_back(b);
    st->end = right->end;
    return st;
  }

  Node* pipeline(bool allow_bang) {
    Deeper d(*this);
    skipBlanks();
    std::size_t start = p_;
    // "!(" begins an extended pattern, although '(' would otherwise complete the reserved word, so
    // it has to be excluded here.
    if (allow_bang && reservedAt("!") && at(p_ + 1) != '(') {
      ++p_;
      skipBlanks();
      Node* st;
      if (commandEnd()) {
        st = make(Kind::Stmt, start);
        close(st);
      } else {
        // The recursion reads the complete pipeline behind "!", so "! a | b" negates the whole
        // pipe and not just a. Flipping the flag rather than setting it lets "! ! a" cancel out. A
        // lone "!" gives a statement without a command.
        st = pipeline(true);
        st->pos = static_cast<std::uint32_t>(start);
      }
      st->negated = !st->negated;
      return st;
    }
    if (reservedAt("time")) {
      (void)allow_bang;
      p_ += 4;
      skipBlanks();
      // The option is consumed but gets no node. It can be found just in the text that the
      // TimeClause covers.
      if (startsAt(p_, "-p") && (p_ + 2 >= n_ || isMeta(s_[p_ + 2]))) {
        p_ += 2;
        skipBlanks();
      }
      Node* st = make(Kind::Stmt, start);
      Node* tc = make(Kind::TimeClause, start);
      if (!commandEnd()) tc->kids.push_back(pipeline(true));
      close(tc);
      st->cmd = tc;
      st->kids.push_back(tc);
      close(st);
      return st;
    }
    Node* left = command();
    for (;;) {
      skipBlanks();
      std::string_view op;
      // "||" has to be tested before '|', or andOr would never see it; "|&" comes before '|' for
      // the same reason.
      if (starts("||")) return left;
      if (starts("|&")) op = "|&";
      else if (cur() == '|') op = "|";
      else return left;
      p_ += op.size();
      linebreak();
      // The right side is a single command, which keeps the grouping to the left. command rejects
      // "!", so a negation cannot follow a pipe.
      Node* right = reservedAt("time") ? pipeline(false) : command();
      left = binary(op, left, right);
    }
  }

  // Where a command could end: a control operator, a newline, a terminator, the end.
  bool commandEnd() const {
    if (p_ >= n_) return true;
    char c = cur();
    if (c == '\n' || c == ';' || c == ')' || c == '#') return true;
    // "&>" and "&>>" start a redirection that still belongs to the command.
    if (c == '&' && at(p_ + 1) != '>') return true;
    if (c == '|') return true;
    return stopWordHere();
  }

  // ---- commands ------------------------------------------------------------------

  Node* command() {
    Deeper d(*this);
    skipBlanks();
    std::size_t start = p_;
    Node* st = make(Kind::Stmt, start);
    Node* c = nullptr;
    if (starts("((")) {
      // "((" may open arithmetic or two nested subshells. Arithmetic is tried first, and in "((a);
      // (b))" the first ')' at depth zero is followed by ';', so arithCommand returns null with p_
      // back at the start and the text is read as a subshell.
      c = arithCommand();
      if (!c) c = subshell();
    } else if (cur() == '(') {
      c = subshell();
    } else if (reservedAt("{")) {
      c = group();
    } else if (reservedAt("if")) {
      c = ifClause();
    } else if (reservedAt("while") || reservedAt("until")) {
      c = whileClause();
    } else if (reservedAt("for") || reservedAt("select")) {
      c = forClause();
    } else if (reservedAt("case")) {
      c = caseClause();
    } else if (reservedAt("[[")) {
      c = testClause();
    } else if (reservedAt("function")) {
      c = functionKeyword();
    } else if (reservedAt("coproc")) {
      // Whatever remains is a simple command unless it starts with a reserved word or operator
      // that cannot open one. '<', '>' and "&>" are let through, since a redirection may come
      // before the command name or stand alone.
      c = coproc();
    } else if (stopWordHere() || (reservedAt("!") && at(p_ + 1) != '(') || reservedAt("in") || p_ >= n_ ||
               (isMeta(cur()) && cur() != '<' && cur() != '>' && !(cur() == '&' && at(p_ + 1) == '>'))) {
      fail(fmt::format("unexpected {}", tokenName()));
    } else {
      simple(st);
      closeStmt(st);
      return st;
    }
    st->cmd = c;
    st->kids.push_back(c);
    // A compound command may be followed by redirections only.
    for (;;) {
      skipBlanks();
      if (Node* r = redirect()) {
        st->redirs.push_back(r);
        st->kids.push_back(r);
        continue;
      }
      break;
    }
    if (!commandEnd() && cur() != '\n') fail(fmt::format("unexpected {}", tokenName()));
    closeStmt(st);
    return st;
  }

  void simple(Node* st) {
    std::size_t start = p_;
    Node* call = nullptr;
    bool decl = false;
    NodeList assigns = list(), args = list();
    auto finish = [&](Kind k) {
      // Runs once, after the last word. The call starts at its first assignment or argument rather
      // than at the statement, so in ">f cmd" the statement begins at 0 and the call at 3.
      call = make(k, start);
      call->assigns = assigns;
      call->args = args;
      call->kids = assigns;
      call->kids.insert(call->kids.end(), args.begin(), args.end());
      if (!call->kids.empty()) {
        call->pos = call->kids.front()->pos;
        call->end = call->kids.back()->end;
      }
      st->cmd = call;
      // The call goes in front of redirections already collected, so it is the first kid even when
      // a redirection was written before it.
      st->kids.insert(st->kids.begin(), call);
    };
    for (;;) {
      skipBlanks();
      if (p_ >= n_) break;
      if (Node* r = redirect()) {
        st->redirs.push_back(r);
        st->kids.push_back(r);
        continue;
      }
      char c = cur();
      if (c == '(') {
        // name () body: a function definition.
        if (args.size() == 1 && assigns.empty() && st->redirs.empty() && args[0]->kids.size() == 1 &&
            args[0]->kids[0]->kind == Kind::Lit) {
          std::size_t save = p_;
          ++p_;
          skipBlanks();
          if (cur() == ')') {
            ++p_;
            Node* fn = funcBody(args[0]->pos, t_.Text(*args[0]));
            st->cmd = fn;
            st->kids = {fn};
            for (;;) {
              skipBlanks();
              Node* r = redirect();
              if (!r) break;
              st->redirs.push_back(r);
              st->kids.push_back(r);
            }
            if (!commandEnd() && cur() != '\n') fail(fmt::format("unexpected {}", tokenName()));
            return;
          }
          // Going back puts the error on the '(' and not on what follows it.
          p_ = save;
        }
        fail("unexpected token `('");
      }
      // redirect has already declined, so a '<' or '>' that is followed by '(' opens a process
      // substitution and is read as a word. Other metacharacters end the command.
      if (isMeta(c) && !((c == '<' || c == '>') && at(p_ + 1) == '(')) break;
      // This tests the start of a word only. A '#' further inside has already been taken by word.
      if (c == '#' ) break;
      // Assignments count as such just before the command name: in "a=1 cmd b=2" the second one is
      // an ordinary argument.
      if (args.empty()) {
        if (Node* a = assignment(false)) {
          assigns.push_back(a);
          continue;
        }
      } else if (decl) {
        // An array value in "declare a=(1 2)" needs this path, because word would stop at '(' and
        // the loop would then report it as unexpected.
        if (Node* a = assignment(true)) {
          args.push_back(a);
          continue;
        }
      }
      Node* w = word(Ctx::Normal);
      if (!w) fail(fmt::format("unexpected {}", tokenName()));
      if (args.empty()) {
        // The raw source text is compared, so a quoted "declare" is an ordinary command here.
        std::string_view text = t_.Text(*w);
        decl = text == "declare" || text == "typeset" || text == "export" || text == "local" || text == "readonly";
      }
      args.push_back(w);
    }
    if (assigns.empty() && args.empty()) {
      // Redirections alone make a valid statement, which then has no cmd. With nothing at all
      // there was no command to read.
      if (st->redirs.empty()) fail(fmt::format("unexpected {}", tokenName()));
      return;
    }
    finish(decl ? Kind::DeclClause : Kind::CallExpr);
  }

  Node* funcBody(std::size_t start, std::string_view name) {
    linebreak();
    Node* fn = make(Kind::FuncDecl, start);
    fn->name = name;
    if (!(cur() == '(' || reservedAt("{") || reservedAt("if") || reservedAt("while") || reservedAt("until") ||
          reservedAt("for") || reservedAt("select") || reservedAt("case") || reservedAt("[["))) {
      fail(fmt::format("unexpected {} (a function body must be a compound command)", tokenName()));
    }
    // command also reads the redirections behind the body, so they belong to the body's statement
    // and not to the FuncDecl.
    Node* body = command();
    fn->kids.push_back(body);
    close(fn);
    return fn;
  }

  Node* functionKeyword() {
    std::size_t start = p_;
    p_ += 8;
    skipBlanks();
    std::size_t ns = p_;
    while (p_ < n_ && !isMeta(s_[p_])) ++p_;
    if (p_ == ns) fail(fmt::format("unexpected {} (function name expected)", tokenName()));
    std::string_view name = s_.substr(ns, p_ - ns);
    skipBlanks();
    if (cur() == '(') {
      std::size_t save = p_;
      ++p_;
      skipBlanks();
      if (cur() == ')') {
        ++p_;
      } else {
        // The parentheses after the name are optional. In "function f (echo)" the '(' opens a
        // subshell that is the body, so it is given back.
        p_ = save;
      }
    }
    return funcBody(start, name);
  }

  Node* coproc() {
    std::size_t start = p_;
    p_ += 6;
    skipBlanks();
    Node* c = make(Kind::CoprocClause, start);
    // coproc NAME compound: a plain name followed by a compound command.
    std::size_t ns = p_;
    std::size_t e = p_;
    while (e < n_ && isNameChar(s_[e])) ++e;
    // "coproc foo { cat; }" has the name foo, while in "coproc foo bar" the word foo is the
    // command itself. Which one applies is known only after looking at the token behind the name,
    // so p_ goes back when no compound command follows.
    if (e > ns && (e >= n_ || isBlank(s_[e]))) {
      std::size_t save = p_;
      p_ = e;
      skipBlanks();
      if (reservedAt("{") || cur() == '(' || reservedAt("while") || reservedAt("until") || reservedAt("if") ||
          reservedAt("for") || reservedAt("case") || reservedAt("select") || reservedAt("[[")) {
        c->name = s_.substr(ns, e - ns);
      } else {
        p_ = save;
      }
    }
    c->kids.push_back(pipeline(false));
    close(c);
    return c;
  }

  Node* subshell() {
    std::size_t start = p_;
    ++p_;
    Node* c = make(Kind::Subshell, start);
    c->kids = compoundList("subshell");
    linebreak();
    // The node is returned without close when the input was swallowed, so its end stays at its
    // start position.
    if (swallowedEnd()) return c;
    if (cur() != ')') fail(fmt::format("expected `)' but found {}", tokenName()));
    ++p_;
    close(c);
    return c;
  }

  Node* group() {
    std::size_t start = p_;
    ++p_;
    Node* c = make(Kind::Block, start);
    c->kids = compoundList("group");
    expectWord("}");
    close(c);
    return c;
  }

  Node* ifClause() {
    std::size_t start = p_;
    p_ += 2;
    Node* c = make(Kind::IfClause, start);
    // Conditions and branches are appended to one flat list in source order. The tree does not
    // record where a condition ends and its branch begins.
    auto add = [&](const NodeList& l) { c->kids.insert(c->kids.end(), l.begin(), l.end()); };
    add(compoundList("condition"));
    expectWord("then");
    add(compoundList("then branch"));
    for (;;) {
      linebreak();
      if (reservedAt("elif")) {
        p_ += 4;
        add(compoundList("condition"));
        expectWord("then");
        add(compoundList("then branch"));
        continue;
      }
      if (reservedAt("else")) {
        p_ += 4;
        add(compoundList("else branch"));
      }
      break;
    }
    expectWord("fi");
    close(c);
    return c;
  }

  Node* whileClause() {
    std::size_t start = p_;
    Node* c = make(Kind::WhileClause, start);
    // The operator has to be read before p_ moves, since its length decides how far to go.
    c->op = reservedAt("while") ? "while" : "until";
    p_ += c->op.size();
    auto add = [&](const NodeList& l) { c->kids.insert(c->kids.end(), l.begin(), l.end()); };
    add(compoundList("condition"));
    expectWord("do");
    add(compoundList("loop body"));
    expectWord("done");
    close(c);
    return c;
  }

  // The body of for and select: do list done, or a brace group.
  void loopBody(Node* c) {
    linebreak();
    if (reservedAt("{")) {
      // The brace form adds one statement that holds the Block, while the do form adds the
      // statements of the body directly.
      Node* st = command();
      c->kids.push_back(st);
      return;
    }
    expectWord("do");
    auto l = compoundList("loop body");
    c->kids.insert(c->kids.end(), l.begin(), l.end());
    expectWord("done");
  }

  Node* forClause() {
    std::size_t start = p_;
    Node* c = make(Kind::ForClause, start);
    c->op = reservedAt("for") ? "for" : "select";
    p_ += c->op.size();
    skipBlanks();
    if (c->op == "for" && starts("((")) {
      std::size_t open = p_;
      Node* a = arithBody(start, 2);
      if (!a) {
        // bash reads an arithmetic for header whose parentheses never close as "))"
        // to the end of the script and then runs nothing; so does this parser.
        a = make(Kind::ArithmExp, open);
        p_ = n_;
        swallowed_ = true;
        close(a);
        c->kids.push_back(a);
        close(c);
        return c;
      }
      // At this point p_ stands behind "))", so the range is the text between the double
      // parentheses. "i=0; i<3; i++" has the required two semicolons, and so does a bare ";;", as
      // the three parts may be empty.
      if (semicolons(open + 2, p_ - 2) != 2) failAt("expected two `;' in the arithmetic for loop", open);
      c->kids.push_back(a);
      skipBlanks();
      if (cur() == ';') ++p_;
      loopBody(c);
      close(c);
      return c;
    }
    Node* var = word(Ctx::Normal);
    if (!var) fail(fmt::format("unexpected {} (loop variable expected)", tokenName()));
    c->kids.push_back(var);
    // Optional "in words", ended by ";" or a newline; or a bare ";" before do.
    std::size_t save = p_;
    // "in" may stand on a later line than the variable, so line breaks are read ahead. If it is
    // missing, p_ goes back and loopBody reads them again on its way to "do".
    linebreak();
    if (reservedAt("in")) {
      p_ += 2;
      for (;;) {
        skipBlanks();
        if (cur() == ';' || cur() == '\n') {
          if (cur() == ';') ++p_;
          break;
        }
        if (swallowedEnd()) return c;
        if (p_ >= n_) fail("unexpected end of file in for loop");
        if (cur() == '#') {
          skipComment();
          continue;
        }
        Node* w = word(Ctx::Normal);
        if (!w) fail(fmt::format("unexpected {}", tokenName()));
        c->kids.push_back(w);
      }
    } else {
      p_ = save;
      skipBlanks();
      if (cur() == ';') ++p_;
    }
    loopBody(c);
    close(c);
    return c;
  }

  Node* caseClause() {
    std::size_t start = p_;
    p_ += 4;
    Node* c = make(Kind::CaseClause, start);
    skipBlanks();
    Node* subject = word(Ctx::Normal);
    if (!subject) fail(fmt::format("unexpected {} (case word expected)", tokenName()));
    c->word = subject;
    c->kids.push_back(subject);
    expectWord("in");
    for (;;) {
      linebreak();
      // "esac" is tested before a pattern is read, so a pattern with that text must be written
      // with the opening parenthesis, as in "(esac)".
      if (reservedAt("esac")) {
        p_ += 4;
        break;
      }
      if (swallowedEnd()) break;
      if (p_ >= n_) fail("unexpected end of file (`esac' expected)");
      Node* item = make(Kind::CaseItem, p_);
      if (cur() == '(') {
        ++p_;
        skipBlanks();
      }
      for (;;) {
        skipBlanks();
        Node* pat = word(Ctx::Normal);
        if (!pat) fail(fmt::format("unexpected {} (case pattern expected)", tokenName()));
        // Patterns go into both args and kids, and the statements of the body into kids alone, so
        // args tells where the patterns stop and the body starts.
        item->args.push_back(pat);
        item->kids.push_back(pat);
        skipBlanks();
        if (cur() == '|') {
          ++p_;
          continue;
        }
        break;
      }
      if (swallowedEnd()) break;
      if (cur() != ')') fail(fmt::format("expected `)' but found {}", tokenName()));
      ++p_;
      auto body = parseList();
      item->kids.insert(item->kids.end(), body.begin(), body.end());
      linebreak();
      // The longest terminator must come first, or ";;&" would be taken as ";;" with a stray '&'
      // left over.
      if (starts(";;&")) item->op = ";;&";
      else if (starts(";;")) item->op = ";;";
      else if (starts(";&")) item->op = ";&";
      p_ += item->op.size();
      close(item);
      c->kids.push_back(item);
      // The terminator may be left out just on the last item, so "esac" has to come next.
      if (item->op.empty()) {
        expectWord("esac");
        break;
      }
    }
    close(c);
    return c;
  }

  // ---- [[ ... ]] -----------------------------------------------------------------

  Node* testClause() {
    std::size_t start = p_;
    p_ += 2;
    Node* c = make(Kind::TestClause, start);
    linebreak();
    // The operands are collected as a flat list in c. Operators between terms, "!" and parentheses
    // are checked but not stored: "[[ -f $x && a == b ]]" leaves the kids -f, $x, a and b.
    condOr(c);
    testBlanks();
    if (!testEndHere()) fail(fmt::format("unexpected {} in conditional expression", tokenName()));
    p_ += 2;
    close(c);
    return c;
  }
  void testBlanks() { skipBlanks(); }
  // "]]" counts as the end only when a metacharacter or the end of the text follows, so "]]x" is
  // an ordinary word.
  bool testEndHere() const { return startsAt(p_, "]]") && (p_ + 2 >= n_ || isMeta(s_[p_ + 2])); }

  // Returns false when the term was empty (bash allows that in a few places).
  bool condOr(Node* c) {
    // "||" binds looser than "&&", hence condOr calls condAnd for its sides. A parenthesised group
    // in condTerm comes back here, and Deeper limits that recursion.
    Deeper d(*this);
    bool any = condAnd(c);
    for (;;) {
      testBlanks();
      if (!starts("||")) return any;
      p_ += 2;
      linebreak();
      condAnd(c);
      any = true;
    }
  }
  bool condAnd(Node* c) {
    bool any = condTerm(c);
    for (;;) {
      testBlanks();
      if (!starts("&&")) return any;
      p_ += 2;
      linebreak();
      condTerm(c);
      any = true;
    }
  }
  static bool unaryOp(std::string_view w) {
    if (w.size() != 2 || w[0] != '-') return false;
    return std::string_view("abcdefghknoprstuvwxzGLNORS").find(w[1]) != std::string_view::npos;
  }
  static bool binaryOp(std::string_view w) {
    static constexpr std::array<std::string_view, 14> ops = {"==", "=", "!=", "<", ">", "=~", "-eq", "-ne",
                                                               "-lt", "-le", "-gt", "-ge", "-nt", "-ot"};
    return std::find(ops.begin(), ops.end(), w) != ops.end() || w == "-ef";
  }
  void testBad() { fail(fmt::format("unexpected {} in conditional expression", tokenName())); }

  bool condTerm(Node* c) {
    Deeper d(*this);
    testBlanks();
    if (testEndHere()) return false;
    char ch = cur();
    if (ch == '\n' || p_ >= n_ || ch == ';' || ch == '|' || ch == '&' || ch == ')') testBad();
    if (ch == '(') {
      ++p_;
      if (!condOr(c)) testBad();
      testBlanks();
      if (cur() != ')') testBad();
      ++p_;
      return true;
    }
    // "!" has to stand apart from its operand, so "!x" is read as a word.
    if (ch == '!' && (p_ + 1 >= n_ || isMeta(at(p_ + 1)))) {
      ++p_;
      condTerm(c);
      return true;
    }
    Node* w = testWord(false);
    std::string_view text = t_.Text(*w);
    c->kids.push_back(w);
    testBlanks();
    // The operator must be one unquoted literal. A quoted "-f" or one that comes from a variable
    // is treated as an operand.
    if (unaryOp(text) && w->kids.size() == 1 && w->kids[0]->kind == Kind::Lit) {
      if (testEndHere() || cur() == '\n' || p_ >= n_ || cur() == ')' || starts("&&") || starts("||")) testBad();
      c->kids.push_back(testWord(false));
      return true;
    }
    // A single word is a complete term, as in "[[ $x ]]".
    if (testEndHere() || starts("&&") || starts("||") || cur() == ')') return true;
    std::string_view op;
    std::size_t os = p_;
    // '<' and '>' are metacharacters and would end a word at once, so they are taken by hand as
    // one-character operators.
    if (cur() == '<' || cur() == '>') {
      ++p_;
      op = s_.substr(os, 1);
    } else {
      std::size_t e = p_;
      while (e < n_ && !isMeta(s_[e])) ++e;
      op = s_.substr(p_, e - p_);
      if (!binaryOp(op)) testBad();
      p_ = e;
    }
    testBlanks();
    // An operand must follow the operator. For "=~" a parenthesis is allowed through, because it
    // can be part of the regular expression.
    if (testEndHere() || p_ >= n_ || cur() == '\n' || (cur() == '(' && op != "=~") || starts("&&") || starts("||") ||
        (cur() == ')' && op != "=~"))
      testBad();
    c->kids.push_back(testWord(op == "=~"));
    return true;
  }

  Node* testWord(bool regex) {
    if (!regex) {
      Node* w = word(Ctx::Test);
      if (!w) testBad();
      return w;
    }
    Node* w = word(Ctx::Regex);
    if (!w) testBad();
    return w;
  }

  // ---- arithmetic ----------------------------------------------------------------

  // (( ... )) at a command's start; nullptr (and nothing consumed) when the text is a
  // nested subshell instead.
  Node* arithCommand() {
    std::size_t start = p_;
    Node* a = arithBody(start, 2);
    if (!a) {
      p_ = start;
      return nullptr;
    }
    a->kind = Kind::ArithmCmd;
    return a;
  }

  // Reads from p_ + skip to the matching "))" (or "]" for $[), keeping the expansions
  // inside as kids. nullptr when the parentheses close as a single ")" first.
  Node* arithBody(std::size_t start, std::size_t skip, char closer = ')') {
    std::size_t save = p_;
    p_ += skip;
    Node* a = make(Kind::ArithmExp, start);
    // depth counts the parentheses opened inside the expression. In "((a+(b)))" the inner pair
    // raises and lowers it again, so the last two characters are met at depth zero and close the
    // expression.
    int depth = 0;
    for (;;) {
      if (p_ >= n_) {
        if (closer == ']') fail("unexpected end of file in $[");
        // Reaching the end is no error for the parenthesised form, since the caller may still read
        // the text another way. "$[" has no second reading and so fails.
        p_ = save;
        return nullptr;
      }
      char c = cur();
      if (closer == ']') {
        if (c == '[') ++depth;
        if (c == ']') {
          if (depth == 0) {
            ++p_;
            break;
          }
          --depth;
        }
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          if (at(p_ + 1) == ')') {
            p_ += 2;
            break;
          }
          p_ = save;
          return nullptr;
        }
        --depth;
      }
      // Quotes and expansions are read as units, so that a parenthesis inside them does not
      // disturb the count.
      if (c == '$' || c == '`' || c == '"' || c == '\'') {
        Node* part = nullptr;
        if (c == '$') part = dollar();
        else if (c == '`') part = backquote(false);
        else if (c == '"') part = dquote(p_, false);
        else part = squote(p_, false);
        if (part) {
          a->kids.push_back(part);
          continue;
        }
      }
      p_ += (c == '\\' && p_ + 1 < n_) ? 2 : 1;
    }
    close(a);
    return a;
  }

  // Semicolons outside parentheses and quotes in [b, e).
  int semicolons(std::size_t b, std::size_t e) const {
    int n = 0, depth = 0;
    for (std::size_t i = b; i < e; ++i) {
      char c = s_[i];
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (c == ';' && depth == 0) ++n;
    }
    return n;
  }

  // ---- redirections and assignments ----------------------------------------------

  Node* redirect() {
    // Most words are no redirection: decide that from the first byte.
    char c0 = cur();
    if (c0 != '<' && c0 != '>' && c0 != '&' && c0 != '{' && !isDigit(c0)) return nullptr;
    std::size_t start = p_;
    std::size_t q = p_;
    std::string_view fd;
    while (q < n_ && isDigit(s_[q])) ++q;
    // Digits are a file descriptor only when '<' or '>' touches them: "2>f" redirects descriptor
    // 2, but "2 >f" has the argument 2. The same holds for the "{name}" form.
    if (q > p_ && (at(q) == '<' || at(q) == '>')) {
      fd = s_.substr(p_, q - p_);
    } else if (cur() == '{') {
      std::size_t e = p_ + 1;
      while (e < n_ && isNameChar(s_[e])) ++e;
      if (e > p_ + 1 && at(e) == '}' && (at(e + 1) == '<' || at(e + 1) == '>')) {
        fd = s_.substr(p_, e + 1 - p_);
        q = e + 1;
      } else {
        q = p_;
      }
    } else {
      q = p_;
    }
    // The order matters, as the first match wins: a longer operator must stand before one that is
    // its prefix, such as "<<<" and "<<-" before "<<", and all of them before "<".
    static constexpr std::array<std::string_view, 12> ops = {"&>>", "<<<", "<<-", "&>", "<<", "<>",
                                                              "<&",  ">>",  ">&",  ">|", "<",  ">"};
    std::string_view op;
    for (std::string_view o : ops) {
      if (startsAt(q, o)) {
        op = o;
        break;
      }
    }
    if (op.empty()) return nullptr;
    // <( and >( begin a process substitution, not a redirection.
    if ((op == "<" || op == ">") && at(q + 1) == '(' && fd.empty()) return nullptr;
    if (!fd.empty() && op.starts_with("&")) return nullptr;
    p_ = q + op.size();
    Node* r = make(Kind::Redirect, start);
    r->op = op;
    r->name = fd;
    skipBlanks();
    // Process substitution is allowed as a target, as in "> >(cmd)", because word reads it when a
    // blank separates the two.
    Node* w = word(Ctx::Normal);
    if (!w) fail(fmt::format("unexpected {} (redirection target expected)", tokenName()));
    r->word = w;
    r->kids.push_back(w);
    close(r);
    if (op == "<<" || op == "<<-") {
      std::string_view raw = t_.Text(*w);
      // A quote or backslash anywhere in the delimiter, as in E"O"F, makes the whole body literal.
      // That is why the raw text is examined before Unquote removes the marks.
      r->quoted_delim = raw.find_first_of("'\"\\") != std::string_view::npos;
      // The body is not available yet. It starts after the line, and the next call to newline
      // reads it and fills in hdoc.
      pending_.push_back(r);
    }
    return r;
  }

  // NAME=value, NAME+=value, NAME[sub]=value, or an array value NAME=( ... ). Returns
  // nullptr (consuming nothing) when the text at p_ is no assignment. In a declaration
  // builtin's arguments (as_word) the result is a Word holding the assignment's parts.
  Node* assignment(bool as_word) {
    std::size_t start = p_;
    std::size_t q = p_;
    if (!isNameStart(cur())) return nullptr;
    while (q < n_ && isNameChar(s_[q])) ++q;
    std::size_t name_end = q;
    std::size_t sub_b = 0, sub_e = 0;
    if (at(q) == '[') {
      // Brackets are counted so that "a[b[1]]=x" ends its subscript at the outer ']'. Nothing is
      // consumed until the '=' is found, as a word like "a[bc" must still be readable by word.
      int depth = 0;
      sub_b = q + 1;
      while (q < n_) {
        if (s_[q] == '[') ++depth;
        else if (s_[q] == ']' && --depth == 0) break;
        else if (s_[q] == '\n') return nullptr;
        ++q;
      }
      if (q >= n_) return nullptr;
      sub_e = q;
      ++q;
    }
    bool append = false;
    if (at(q) == '+' && at(q + 1) == '=') {
      append = true;
      // Steps over '+' so that both forms meet the same '=' test. In "a[1]+=x" the subscript is
      // [2, 3), and the value starts at 6.
      ++q;
    }
    if (at(q) != '=') return nullptr;
    ++q;
    if (as_word && at(q) != '(') return nullptr;  // a plain word does as well
    Node* a = make(as_word ? Kind::Word : Kind::Assign, start);
    Node* subscript = nullptr;
    a->name = s_.substr(start, name_end - start);
    a->append = append;
    p_ = q;
    if (sub_e > sub_b) {
      // The subscript is evaluated, so the walk must reach its substitutions.
      Node* sub = make(Kind::Word, sub_b);
      sub->end = static_cast<std::uint32_t>(sub_e);
      heredocParts(sub, sub_b, sub_e);
      p_ = q;
      if (!as_word) a->kids.push_back(sub);
      else subscript = sub;
    }
    if (as_word) {
      Node* lit = make(Kind::Lit, start);
      // The literal covers everything up to and including '=', so the Word still shows the name
      // and any subscript as text. The parts of the subscript follow as a separate kid.
      lit->end = static_cast<std::uint32_t>(q);
      lit->content = s_.substr(start, q - start);
      a->kids.push_back(lit);
      if (subscript) a->kids.push_back(subscript);
    }
    if (cur() == '(') {
      Node* arr = array();
      a->kids.push_back(arr);
      // bash goes on reading the word after the closing parenthesis.
      if (Node* rest = word(Ctx::Normal)) {
        a->kids.insert(a->kids.end(), rest->kids.begin(), rest->kids.end());
      }
    } else if (!as_word) {
      Node* v = word(Ctx::Normal);
      if (!v) {
        // "x=" gets an empty Word, so the value of an assignment without an array is never null.
        v = make(Kind::Word, p_);
      }
      a->word = v;
      a->kids.push_back(v);
    }
    close(a);
    return a;
  }

  Node* array() {
    Deeper d(*this);
    std::size_t start = p_;
    ++p_;
    Node* arr = make(Kind::ArrayExpr, start);
    for (;;) {
      // Newlines and comments may separate the elements, unlike the arguments of a command. An
      // element such as "[k]=v" is read as an ordinary word.
      linebreak();
      if (cur() == ')') {
        ++p_;
        break;
      }
      if (p_ >= n_) fail("unexpected end of file in array");
      Node* w = word(Ctx::Normal);
      if (!w) fail(fmt::format("unexpected {} in array", tokenName()));
      arr->kids.push_back(w);
    }
    close(arr);
    return arr;
  }

  // ---- words ---------------------------------------------------------------------

  enum class Ctx { Normal, Test, Regex, Brace };

  // Reads one word as a sequence of parts, with runs of plain text merged into literals by addLit.
  // The context decides what ends it. Null means that no word starts here, and callers turn that
  // into their own error or treat the word as absent.
  Node* word(Ctx ctx) {
    Deeper d(*this);
    std::size_t start = p_;
    Node* w = make(Kind::Word, start);
    Node* lit = nullptr;
    int paren = 0;  // regex context: open parentheses
    for (;;) {
      if (p_ >= n_) break;
      char c = cur();
      if (ctx == Ctx::Brace) {
        // Inside "${...}" only '}' ends the word; blanks and other metacharacters are text there.
        if (c == '}') break;
      } else if (ctx == Ctx::Regex) {
        if (c == '(') {
          ++paren;
          std::size_t s0 = p_++;
          addLit(w, lit, s0);
          continue;
        }
        if (c == ')' && paren > 0) {
          --paren;
          std::size_t s0 = p_++;
          addLit(w, lit, s0);
          continue;
        }
        // Within parentheses a regular expression may hold blanks and '|', so "^(a|b c)$" stays
        // one word. The blank after it is met with paren back at 0 and ends the word.
        if (paren > 0 && (isBlank(c) || c == '|' || c == '<' || c == '>')) {
          std::size_t s0 = p_++;
          addLit(w, lit, s0);
          continue;
        }
        // A single '|' outside parentheses is still part of the expression, whereas "||" belongs
        // to the condition around it.
        if (c == '|' && at(p_ + 1) != '|') {
          std::size_t s0 = p_++;
          addLit(w, lit, s0);
          continue;
        }
        if (isMeta(c)) break;
      } else if (isMeta(c)) {
        if ((c == '<' || c == '>') && at(p_ + 1) == '(' && (ctx == Ctx::Normal || ctx == Ctx::Test)) {
          w->kids.push_back(procSubst());
          lit = nullptr;
          continue;
        }
        break;
      }
      // "]]" closes the condition only at the start of a word; in "a]]" it is text.
      if (ctx == Ctx::Test && c == ']' && at(p_ + 1) == ']' && p_ == start && (p_ + 2 >= n_ || isMeta(at(p_ + 2))))
        break;
      Node* part = nullptr;
      switch (c) {
        case '\\':
          if (at(p_ + 1) == '\n') {
            // A continuation before a blank ends the word; before text it joins.
            if (p_ + 2 >= n_ || isMeta(at(p_ + 2))) goto done;
            p_ += 2;
            if (lit) lit->end = static_cast<std::uint32_t>(p_), lit->content = s_.substr(lit->pos, p_ - lit->pos);
            continue;
          }
          {
            std::size_t s0 = p_;
            p_ += p_ + 1 < n_ ? 2 : 1;
            addLit(w, lit, s0);
          }
          continue;
        case '\'':
          part = squote(p_, false);
          break;
        case '"':
          part = dquote(p_, false);
          break;
        case '$':
          part = dollar();
          break;
        case '`':
          part = backquote(false);
          break;
        case '@': case '*': case '+': case '?': case '!':
          if (at(p_ + 1) == '(' && ctx != Ctx::Brace) part = extglob();
          break;
        default:
          break;
      }
      if (part) {
        w->kids.push_back(part);
        lit = nullptr;
        continue;
      }
      // Ordinary characters and a '$' that begins no expansion end up here, as do pattern
      // characters without a following '('.
      std::size_t s0 = p_++;
      addLit(w, lit, s0);
    }
  done:
    if (p_ == start) return nullptr;
    close(w);
    return w;
  }

  Node* squote(std::size_t start, bool dollar_form) {
    std::size_t q = start + (dollar_form ? 2 : 1);
    std::size_t body = q;
    if (dollar_form) {
      while (q < n_ && s_[q] != '\'') q += (s_[q] == '\\' && q + 1 < n_) ? 2 : 1;
    } else {
      while (q < n_ && s_[q] != '\'') ++q;
    }
    if (q >= n_) failAt("unexpected end of file: unclosed single quote", start);
    Node* n = make(Kind::SglQuoted, start);
    n->dollar = dollar_form;
    n->content = s_.substr(body, q - body);
    p_ = q + 1;
    close(n);
    return n;
  }

  Node* dquote(std::size_t start, bool dollar_form) {
    Deeper d(*this);
    p_ = start + (dollar_form ? 2 : 1);
    Node* n = make(Kind::DblQuoted, start);
    n->dollar = dollar_form;
    Node* lit = nullptr;
    for (;;) {
      if (p_ >= n_) failAt("unexpected end of file: unclosed double quote", start);
      char c = cur();
      if (c == '"') {
        ++p_;
        break;
      }
      Node* part = nullptr;
      // The flag tells dollar and backquote that they are inside quotes, which changes how they
      // treat a following quote. Without it the closing quote in "cost$" would be taken as the
      // start of a $"..." string.
      if (c == '$') part = dollar(true);
      else if (c == '`') part = backquote(true);
      if (part) {
        n->kids.push_back(part);
        lit = nullptr;
        continue;
      }
      std::size_t s0 = p_;
      p_ += (c == '\\' && p_ + 1 < n_) ? 2 : 1;
      addLit(n, lit, s0);
    }
    close(n);
    return n;
  }

  // A "$" part; nullptr when the "$" is plain text.
  Node* dollar(bool in_dquote = false) {
    std::size_t start = p_;
    char c = at(p_ + 1);
    // Inside double quotes $'...' and $"..." are not special.
    if (in_dquote && (c == '\'' || c == '"')) return nullptr;
    if (c == '(') {
      if (at(p_ + 2) == '(') {
        // arithBody puts p_ back when it returns null, so "$((a); b)" is then read as a command
        // substitution that starts with a subshell.
        if (Node* a = arithBody(start, 3)) return a;
      }
      return cmdSubst();
    }
    if (c == '[') return arithBody(start, 2, ']');
    if (c == '{') return braceParam();
    if (c == '\'') return squote(start, true);
    if (c == '"') return dquote(start, true);
    Node* n = make(Kind::ParamExp, start);
    if (isNameStart(c)) {
      // The longest run of name characters belongs to the parameter, but a digit stands alone:
      // "$10" is $1 followed by the text 0.
      p_ += 2;
      while (p_ < n_ && isNameChar(s_[p_])) ++p_;
    } else if (isDigit(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-') {
      p_ += 2;
    } else {
      return nullptr;
    }
    close(n);
    return n;
  }

  Node* braceParam() {
    Deeper d(*this);
    std::size_t start = p_;
    p_ += 2;
    Node* n = make(Kind::ParamExp, start);
    // Name, operator and operand are not split. For ${x:-$(y)} the single kid is a Word with the
    // literal "x:-" and the command substitution. A nested ${...} is consumed by dollar, so its
    // '}' does not end the outer one.
    if (Node* inner = word(Ctx::Brace)) n->kids.push_back(inner);
    if (cur() != '}') failAt("unexpected end of file: unclosed ${", start);
    ++p_;
    close(n);
    return n;
  }

  Node* cmdSubst() {
    Deeper d(*this);
    std::size_t start = p_;
    p_ += 2;
    Node* n = make(Kind::CmdSubst, start);
    // parseList is called directly, so an empty "$()" is accepted, unlike an empty subshell.
    n->kids = parseList();
    linebreak();
    if (swallowedEnd()) return n;
    if (cur() != ')') fail(fmt::format("unexpected {} (`)' expected to close $( at offset {})", tokenName(), start));
    ++p_;
    close(n);
    return n;
  }

  Node* procSubst() {
    Deeper d(*this);
    std::size_t start = p_;
    Node* n = make(Kind::ProcSubst, start);
    n->op = s_.substr(p_, 2);
    p_ += 2;
    n->kids = parseList();
    linebreak();
    if (swallowedEnd()) return n;
    if (cur() != ')') fail(fmt::format("unexpected {} (`)' expected to close {})", tokenName(), n->op));
    ++p_;
    close(n);
    return n;
  }

  Node* extglob() {
    Deeper d(*this);
    std::size_t start = p_;
    p_ += 2;
    Node* n = make(Kind::ExtGlob, start);
    int depth = 0;
    for (;;) {
      if (p_ >= n_) failAt("unexpected end of file in pattern", start);
      char c = cur();
      // Parentheses are counted, and blanks, newlines and '|' pass as part of the pattern. Just
      // expansions and quoted parts become kids; the plain text is available through the node's
      // span.
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) {
          ++p_;
          break;
        }
        --depth;
      }
      Node* part = nullptr;
      if (c == '$') part = dollar();
      else if (c == '`') part = backquote(false);
      else if (c == '"') part = dquote(p_, false);
      else if (c == '\'') part = squote(p_, false);
      if (part) {
        n->kids.push_back(part);
        continue;
      }
      p_ += (c == '\\' && p_ + 1 < n_) ? 2 : 1;
    }
    close(n);
    return n;
  }

  // `...`: the text is unescaped and parsed again as a script of its own. bash checks
  // that text only when it runs it, so text that does not parse gives an opaque part.
  Node* backquote(bool in_dquote) {
    std::size_t start = p_;
    std::size_t q = p_ + 1;
    std::string inner;
    while (q < n_ && s_[q] != '`') {
      if (s_[q] == '\\' && q + 1 < n_) {
        char e = s_[q + 1];
        // One level of escaping is removed before the text is parsed again. An inner \`date\` thus
        // becomes `date`, which the second parser reads as a nested substitution. Inside double
        // quotes \" loses its backslash as well.
        if (e == '$' || e == '`' || e == '\\' || (in_dquote && e == '"')) {
          inner += e;
        } else {
          inner += '\\';
          inner += e;
        }
        q += 2;
        continue;
      }
      inner += s_[q++];
    }
    if (q >= n_) failAt("unexpected end of file: unclosed backquote", start);
    p_ = q + 1;
    Node* n = make(Kind::CmdSubst, start);
    n->backquote = true;
    close(n);
    // Nodes store their source index in 16 bits, so beyond that many sources the part stays
    // unparsed.
    if (t_.sources_.size() >= 0xffff) {
      n->opaque = true;
      return n;
    }
    auto idx = static_cast<std::uint16_t>(t_.sources_.size());
    t_.sources_.push_back(std::move(inner));
    // The unescaped text has its own offsets, so its nodes carry the new source index and must be
    // looked up in that source. The depth carries on from here, so nested backquotes cannot escape
    // the limit.
    Parser sub(t_, idx, o_, depth_ + 1);
    try {
      Node* f = sub.Program();
      n->kids = f->kids;
    } catch (const Fail& f) {
      // The depth error is passed on rather than hidden in an opaque part. It is recognised by its
      // text, which must stay equal to the message in Deeper. The offset is replaced, because
      // f.off counts in the inner text and means nothing to the outer one.
      if (f.msg == "nesting too deep") throw Fail{f.msg, start};
      n->opaque = true;
    }
    return n;
  }
};

std::string SyntaxError::Message() const { return fmt::format("{}:{}: {}", line_, col_, message_); }

std::string_view Tree::Text(const Node& n) const {
  const std::string& s = sources_[n.src];
  // Positions count in the node's own source, so a node from inside backquotes gives the unescaped
  // text. The view points into the tree and must not outlive it.
  return std::string_view(s).substr(n.pos, n.end - n.pos);
}

namespace {

SyntaxError ErrorAt(std::string_view script, const std::string& msg, std::size_t at) {
  std::size_t off = std::min(at, script.size());
  int line = 1, col = 1;
  for (std::size_t i = 0; i < off; ++i) {
    if (script[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return SyntaxError(msg, off, line, col);
}

}  // namespace

Partial ParsePartial(std::string_view script, const ParseOptions& opts) {
  Partial out;
  std::string_view text = script;
  bool cut = false;
  if (script.size() > opts.max_bytes) {
    // Only whole lines count: a command cut in the middle of a word is not the one
    // that runs.
    std::size_t nl = script.substr(0, opts.max_bytes).rfind('\n');
    // With a limit of 10, "echo a\necho bcd" is cut to its first 7 bytes, which is "echo a\n". If
    // no newline lies within the limit, the empty text is parsed.
    text = nl == std::string_view::npos ? std::string_view() : script.substr(0, nl + 1);
    cut = true;
    out.error = SyntaxError(fmt::format("script too large ({} bytes, limit {})", script.size(), opts.max_bytes), 0, 1,
                            1);
  }
  auto t = std::make_unique<Tree>();
  t->sources_.emplace_back(text);
  Parser p(*t, 0, opts, 0);
  try {
    t->root_ = p.Program();
    out.rest = cut ? text.size() : script.size();
  } catch (const Fail& f) {
    // When the script was cut, the size error stays, since it is the first reason why the script
    // is incomplete. A syntax error near the cut may come from the cut itself.
    if (!cut) out.error = ErrorAt(script, f.msg, f.off);
    t->root_ = p.CompleteLines();
    // rest is the offset behind the last finished line, and so it matches the end of the File that
    // CompleteLines builds.
    out.rest = p.CompleteEnd();
  } catch (const std::bad_alloc&) {
    return Partial{nullptr, 0, SyntaxError("out of memory", 0, 1, 1)};
  }
  out.tree = std::move(t);
  return out;
}

// All or nothing, unlike ParsePartial: a script that is too large or does not parse gives an error
// and no tree.
lib::Result<std::unique_ptr<Tree>> Parse(std::string_view script, const ParseOptions& opts) {
  if (script.size() > opts.max_bytes) {
    return lib::Fail(SyntaxError(fmt::format("script too large ({} bytes, limit {})", script.size(), opts.max_bytes),
                                 0, 1, 1));
  }
  auto t = std::make_unique<Tree>();
  t->sources_.emplace_back(script);
  Parser p(*t, 0, opts, 0);
  try {
    t->root_ = p.Program();
  } catch (const Fail& f) {
    // The offset counts in source 0, which is a copy of the script, so it can be applied to the
    // caller's text directly.
    return lib::Fail(ErrorAt(script, f.msg, f.off));
  } catch (const std::bad_alloc&) {
    return lib::Fail(SyntaxError("out of memory", 0, 1, 1));
  }
  return t;
}

}  // namespace shell
