// A parser for the Bash dialect of the shell language, written for the guard: it turns
// a whole script into a syntax tree whose every node knows its byte span in the source,
// so that any node prints back as exactly the text it was written as.
//
// What it accepts and rejects follows `bash -n` (with extglob on); what it yields is
// what an analysis of the commands needs: statements with their redirections,
// pipelines and lists, compound commands, functions, simple commands with their
// assignments and argument words, and words made of parts (literal text, quoted text,
// parameter expansions, command, process and arithmetic substitutions). Nothing is
// expanded or run. Bodies of here-documents are words too, so a walk reaches the
// command substitutions inside them. Backquoted commands are unescaped and parsed
// again as scripts of their own.
//
// Input from outside has budgets: a script larger than ParseOptions::max_bytes, or
// nested deeper than max_depth, is a parse failure, never a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace shell {

enum class Kind : std::uint8_t {
  File,          // kids: statements
  Stmt,          // cmd (may be null for a bare redirection or a lone "!"), redirs
  CallExpr,      // simple command: assigns, then args (words)
  DeclClause,    // declare/export/local/readonly/typeset: assigns, args as CallExpr
  BinaryCmd,     // op "&&", "||", "|", "|&": kids are the two statements
  Subshell,      // ( list )
  Block,         // { list; }
  IfClause,      // kids: the condition and branch lists' statements, nested IfClause for elif/else
  WhileClause,   // op "while" or "until"
  ForClause,     // op "for" or "select"; C-style loops carry an ArithmExp child
  CaseClause,    // word, then CaseItem kids
  CaseItem,      // op: ";;", ";&", ";;&" or empty; patterns (words), then statements
  FuncDecl,      // name; the body statement
  TestClause,    // [[ ... ]]: the words inside
  ArithmCmd,     // (( ... ))
  TimeClause,    // time [-p] pipeline
  CoprocClause,  // coproc [name] command
  Redirect,      // op, fd (may be empty), word (target), hdoc (body word of << and <<-)
  Assign,        // name, optional index text, word (the value) or an ArrayExpr kid
  ArrayExpr,     // ( words )
  Word,          // kids: the parts
  Lit,           // literal text as written (backslashes kept)
  SglQuoted,     // '...' or $'...' (dollar set); the text is the content between the quotes
  DblQuoted,     // "..." or $"..."; kids: the parts inside
  ParamExp,      // $name, ${...}; kids: the words nested inside the braces
  CmdSubst,      // $( ... ) or `...` (backquote set); kids: statements
  ArithmExp,     // $(( ... )) or $[ ... ]; kids: expansions inside
  ProcSubst,     // <( ... ) or >( ... ); op "<(" or ">("; kids: statements
  ExtGlob,       // @( ... ) and the like; kids: expansions inside
};

std::string_view KindName(Kind k);

struct Node;

// Nodes and their child lists live in the tree's arena: a parse makes many small
// nodes, and one arena freed at once is far cheaper than each on its own. A list is a
// pointer and two counts (a node has four, and a script of 100 KB some 40,000 nodes);
// it takes its storage from the arena of the parse under way, so lists grow only while
// their tree is parsed, and are read after.
class NodeList {
 public:
  using value_type = Node*;
  using iterator = Node**;
  using const_iterator = Node* const*;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  NodeList() = default;
  NodeList(std::initializer_list<Node*> l) { insert(end(), l.begin(), l.end()); }
  NodeList(const NodeList& o) { insert(end(), o.begin(), o.end()); }
  NodeList(NodeList&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  NodeList& operator=(const NodeList& o) {
    if (this != &o) {
      size_ = 0;
      insert(end(), o.begin(), o.end());
    }
    return *this;
  }
  NodeList& operator=(NodeList&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  Node* operator[](std::size_t i) const { return data_[i]; }
  Node* front() const { return data_[0]; }
  Node* back() const { return data_[size_ - 1]; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(Node* n) {
    if (size_ == cap_) Grow(size_ + 1);
    data_[size_++] = n;
  }
  void insert(const_iterator pos, Node* n) { insert(pos, &n, &n + 1); }
  template <class It>
  void insert(const_iterator pos, It first, It last) {
    std::size_t at = static_cast<std::size_t>(pos - data_);
    std::size_t n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0) return;
    if (size_ + n > cap_) Grow(size_ + n);
    std::move_backward(data_ + at, data_ + size_, data_ + size_ + n);
    std::copy(first, last, data_ + at);
    size_ += static_cast<std::uint32_t>(n);
  }

 private:
  // Room for at least need entries, from the arena of the parse under way.
  void Grow(std::size_t need);
  Node** data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

struct Node {
  Kind kind;
  std::uint16_t src = 0;  // which source the span indexes (backquotes have their own)
  std::uint32_t pos = 0;  // byte span [pos, end) in that source
  std::uint32_t end = 0;
  NodeList kids;  // every child, in source order (the walk order)

  // Typed views; each points at nodes that are also in kids.
  Node* cmd = nullptr;            // Stmt
  NodeList redirs;                // Stmt
  NodeList assigns;               // CallExpr, DeclClause
  NodeList args;                  // CallExpr, DeclClause: words; CaseItem: patterns
  Node* word = nullptr;           // Redirect target; Assign value; CaseClause subject
  Node* hdoc = nullptr;           // Redirect: here-document body
  std::string_view op;            // Redirect, BinaryCmd, WhileClause, ForClause, CaseItem, ProcSubst
  std::string_view name;          // Assign, FuncDecl, CoprocClause; Redirect: the fd ("2", "{fd}")
  std::string_view content;       // SglQuoted: text between the quotes; Lit: same as its span
  bool negated = false;           // Stmt: "!"
  bool background = false;        // Stmt: "&"
  bool dollar = false;            // SglQuoted/DblQuoted: $'...' / $"..."
  bool backquote = false;         // CmdSubst
  bool opaque = false;            // CmdSubst from backquotes whose text does not parse
  bool quoted_delim = false;      // Redirect: the here-document's delimiter was quoted
  bool append = false;            // Assign: +=
};

struct ParseOptions {
  std::size_t max_bytes = 1 << 20;  // larger input is refused
  int max_depth = 500;              // deeper nesting (counted in grammar levels) is refused
};

class Tree;
struct Partial;
Partial ParsePartial(std::string_view script, const ParseOptions& opts);
lib::Result<std::unique_ptr<Tree>> Parse(std::string_view script, const ParseOptions& opts);

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const Node* Root() const { return root_; }
  // The exact source text of a node.
  std::string_view Text(const Node& n) const;
  const std::string& Source(std::size_t i = 0) const { return sources_[i]; }
  std::size_t NodeCount() const { return node_count_; }

 private:
  friend class Parser;
  friend lib::Result<std::unique_ptr<Tree>> Parse(std::string_view script, const ParseOptions& opts);
  friend Partial ParsePartial(std::string_view script, const ParseOptions& opts);
  std::deque<std::string> sources_;
  std::pmr::monotonic_buffer_resource arena_;
  std::size_t node_count_ = 0;  // the nodes themselves are in the arena
  Node* root_ = nullptr;
};

// A script that does not parse: the message and where reading stopped (byte offset
// into the script, 1-based line and column).
class SyntaxError final : public lib::ErrorImpl {
 public:
  SyntaxError(std::string message, std::size_t offset, int line, int col)
      : message_(std::move(message)), offset_(offset), line_(line), col_(col) {}
  std::string Message() const override;
  std::size_t offset() const { return offset_; }
  int line() const { return line_; }
  int col() const { return col_; }

 private:
  std::string message_;
  std::size_t offset_;
  int line_, col_;
};

// Parses a whole script. Failures are SyntaxErrors.
lib::Result<std::unique_ptr<Tree>> Parse(std::string_view script, const ParseOptions& opts = ParseOptions{});

// A script read as bash runs it: bash runs each complete top-level line (with its
// here-documents) before it reads the next, so the lines before a syntax error, or
// before the size or depth budget runs out, run. tree holds those lines (the whole
// script when error is empty); the script from byte rest on was not read. tree is
// null only when memory ran out.
struct Partial {
  std::unique_ptr<Tree> tree;
  std::size_t rest = 0;
  lib::Error error;
};
Partial ParsePartial(std::string_view script, const ParseOptions& opts = ParseOptions{});

// Visits every node in source order, a node before its children. The visitor returns
// false to skip the children of that node.
void Walk(const Node& root, const std::function<bool(const Node&)>& visit);

// The text of a word as bash's quote removal leaves it: backslash escapes and line
// continuations removed, quotes removed, $'...' decoded; expansions (parameters,
// substitutions, arithmetic) stay as their source text. Globs and tildes stay too.
std::string Unquote(const Tree& t, const Node& word);

// Unquote with parameter expansions replaced: value gets each parameter expansion's
// source text ("$d", "${d}") and whether it stands inside double quotes, and gives its
// value or nullopt. nullopt when some expansion has no value (or is a substitution).
using ParamValue = std::function<std::optional<std::string>(std::string_view text, bool quoted)>;
std::optional<std::string> UnquoteExpanding(const Tree& t, const Node& word, const ParamValue& value);

// The word's text with quotes removed but backslashes of literal text kept, and
// $'...' kept raw: the form that names what was written rather than what runs.
std::string WordString(const Tree& t, const Node& word);

// The text that a here-document feeds its command: the body as written when the
// delimiter was quoted; otherwise with the backslashes before "$", "`", "\\" and line
// feeds removed, as bash does, and expansions kept as their source text.
std::string HeredocText(const Tree& t, const Node& redirect);

// Whether the word holds any expansion (a part that is neither literal nor quoted
// text), directly or inside double quotes.
bool HasExpansion(const Node& word);

// The value of a $'...' body with its escapes decoded as bash does.
std::string DecodeDollarSingle(std::string_view body);

// Appends literal text (a Lit part) with quote removal's backslashes taken away, as
// bash does outside double quotes (each backslash quotes the next byte) or inside them
// (only before "$", "`", '"' and "\\"); a backslash before a line feed joins the lines.
void AppendUnescapedLiteral(std::string& out, std::string_view lit, bool in_double_quotes);

}  // namespace shell
