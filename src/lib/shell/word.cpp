// Walking the tree and reading words back as text.
#include <fmt/format.h>

#include "lib/shell/shell.h"

namespace shell {

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. "?" is left for values outside the enum.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::File: return "File";
    case Kind::Stmt: return "Stmt";
    case Kind::CallExpr: return "CallExpr";
    case Kind::DeclClause: return "DeclClause";
    case Kind::BinaryCmd: return "BinaryCmd";
    case Kind::Subshell: return "Subshell";
    case Kind::Block: return "Block";
    case Kind::IfClause: return "IfClause";
    case Kind::WhileClause: return "WhileClause";
    case Kind::ForClause: return "ForClause";
    case Kind::CaseClause: return "CaseClause";
    case Kind::CaseItem: return "CaseItem";
    case Kind::FuncDecl: return "FuncDecl";
    case Kind::TestClause: return "TestClause";
    case Kind::ArithmCmd: return "ArithmCmd";
    case Kind::TimeClause: return "TimeClause";
    case Kind::CoprocClause: return "CoprocClause";
    case Kind::Redirect: return "Redirect";
    case Kind::Assign: return "Assign";
    case Kind::ArrayExpr: return "ArrayExpr";
    case Kind::Word: return "Word";
    case Kind::Lit: return "Lit";
    case Kind::SglQuoted: return "SglQuoted";
    case Kind::DblQuoted: return "DblQuoted";
    case Kind::ParamExp: return "ParamExp";
    case Kind::CmdSubst: return "CmdSubst";
    case Kind::ArithmExp: return "ArithmExp";
    case Kind::ProcSubst: return "ProcSubst";
    case Kind::ExtGlob: return "ExtGlob";
  }
  return "?";
}

// Visits a node before its kids. When visit returns false the node's kids are skipped, but the
// walk goes on with the rest. Only kids is followed, so a node has to be there, not just in args
// or redirs, to be reached.
void Walk(const Node& root, const std::function<bool(const Node&)>& visit) {
  // An explicit stack: the tree's depth is bounded by the parser, but the walk should
  // not depend on that for its own stack use.
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!visit(*n)) continue;
    // Pushed last to first, so that the first kid is popped next and nodes come in the order of
    // kids.
    for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) stack.push_back(*it);
  }
}

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values past the last code point have no valid UTF-8 form, so they become
  // U+FFFD.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example U+00E9: 0xe9 >> 6 is 3, giving c3, and the low six bits, 0x29, give a9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns -1 for a byte that is no hex digit, which ends the digit loop in DecodeDollarSingle.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Literal text outside quotes: every backslash quotes the next byte; a backslash and a
// line feed vanish.
void unescapeBare(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to quote and is copied as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != '\n') out += s[i + 1];
      // Step over the quoted byte, so that the second backslash of a pair does not start another
      // escape.
      ++i;
      continue;
    }
    out += s[i];
  }
}

// Literal text inside double quotes (or an unquoted here-document, where '"' is not
// special): a backslash quotes only the listed bytes.
void unescapeSome(std::string& out, std::string_view s, bool dquote) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (e == '\n') {
        ++i;
        continue;
      }
      // For other bytes control falls through to the copy below: the backslash is kept and the
      // next byte is handled in the next round, so \q stays \q.
      if (e == '$' || e == '`' || e == '\\' || (dquote && e == '"')) {
        out += e;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
}

// Appends the text of w's parts to out. With remove set, quoting is resolved as Unquote needs;
// without it, quote marks go but escapes stay, as WordString needs. Expansions are copied as
// source in both modes.
void parts(const Tree& t, const Node& w, std::string& out, bool remove) {
  for (const Node* p : w.kids) {
    switch (p->kind) {
      case Kind::Lit:
        if (remove) {
          unescapeBare(out, p->content);
        } else {
          // Line continuations are no part of any word, even as written.
          std::string_view c = p->content;
          // Goes by pairs, so that in two backslashes and a line feed the first two belong
          // together and the line feed stays. Dropping every backslash before a line feed would be
          // wrong there.
          for (std::size_t i = 0; i < c.size(); ++i) {
            if (c[i] == '\\' && i + 1 < c.size()) {
              if (c[i + 1] != '\n') out.append(c.substr(i, 2));
              ++i;
            } else {
              out += c[i];
            }
          }
        }
        break;
      case Kind::SglQuoted:
        // Only $'...' has escapes; in plain single quotes a backslash is an ordinary byte.
        if (remove && p->dollar) out += DecodeDollarSingle(p->content);
        else out += p->content;
        break;
      case Kind::DblQuoted:
        for (const Node* q : p->kids) {
          if (q->kind == Kind::Lit) {
            if (remove) unescapeSome(out, q->content, true);
            else out += q->content;
          } else {
            // An expansion inside the quotes is copied with its own inner quotes untouched:
            // "$(echo ")")" gives $(echo ")").
            out += t.Text(*q);
          }
        }
        break;
      case Kind::Word:
        // A subscript nested in an assignment word: its text is already in the
        // literal before it.
        break;
      default:
        out += t.Text(*p);
        break;
    }
  }
}

}  // namespace

// Decodes the text between the quotes of $'...'. An escape it does not know, or one cut off by the
// end, keeps its backslash. The result may hold zero bytes, so use its size and not a C string
// length.
std::string DecodeDollarSingle(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case '?': out += '?'; break;
      case 'c':
        if (i + 1 < s.size()) {
          // Keeps the low five bits: A is 0x41, so \cA gives 1.
          out += static_cast<char>(s[++i] & 0x1f);
        } else {
          out += "\\c";
        }
        break;
      case 'x': case 'u': case 'U': {
        std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t k = 0;
        // Takes at most max digits and stops early at another byte: \x72m reads 7 and 2, giving
        // 114, an r, and leaves the m as text. Eight digits just fit 32 bits.
        while (k < max && i + 1 < s.size() && hexVal(s[i + 1]) >= 0) {
          v = v * 16 + static_cast<std::uint32_t>(hexVal(s[++i]));
          ++k;
        }
        // With no digit after it the escape is no escape, so both bytes are put back.
        if (k == 0) {
          out += '\\';
          out += e;
        } else if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          appendUtf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          // Up to two more octal digits after the first: \101 is 1, then 8, then 65, an A.
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + static_cast<std::uint32_t>(s[++i] - '0');
          }
          // Three digits can reach 511, so only the low byte is kept: \777 gives 255.
          out += static_cast<char>(v & 0xff);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// Nothing is expanded: '$x' in single quotes and a real $x both come out as $x. Use HasExpansion
// to tell them apart.
std::string Unquote(const Tree& t, const Node& word) {
  std::string out;
  parts(t, word, out, true);
  return out;
}

// Like Unquote, but puts in the values of parameters. It gives no result at all if value declines
// one or if the word has another kind of part, such as a command substitution, so a caller never
// sees half a word.
std::optional<std::string> UnquoteExpanding(const Tree& t, const Node& word, const ParamValue& value) {
  std::string out;
  // value gets the expansion as written, such as $HOME or ${HOME}, and whether it stood in double
  // quotes. Its answer goes into out without further unescaping.
  auto param = [&](const Node& p, bool quoted) {
    auto v = value(t.Text(p), quoted);
    if (!v) return false;
    out += *v;
    return true;
  };
  for (const Node* p : word.kids) {
    switch (p->kind) {
      case Kind::Lit:
        unescapeBare(out, p->content);
        break;
      case Kind::SglQuoted:
        out += p->dollar ? DecodeDollarSingle(p->content) : std::string(p->content);
        break;
      case Kind::DblQuoted:
        for (const Node* q : p->kids) {
          if (q->kind == Kind::Lit) {
            unescapeSome(out, q->content, true);
          } else if (q->kind != Kind::ParamExp || !param(*q, true)) {
            return std::nullopt;
          }
        }
        break;
      case Kind::ParamExp:
        if (!param(*p, false)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Quote marks are removed but backslashes outside single quotes remain, so \rm stays \rm where
// Unquote gives rm.
std::string WordString(const Tree& t, const Node& word) {
  std::string out;
  parts(t, word, out, false);
  return out;
}

std::string HeredocText(const Tree& t, const Node& redirect) {
  // A redirection without a body gives the same empty text as one whose body is empty.
  if (!redirect.hdoc) return {};
  // A quoted delimiter makes the body literal, so it is returned untouched.
  if (redirect.quoted_delim) return std::string(t.Text(*redirect.hdoc));
  std::string out;
  for (const Node* p : redirect.hdoc->kids) {
    // False because a double quote is an ordinary byte here, and \" must keep its backslash.
    if (p->kind == Kind::Lit) unescapeSome(out, p->content, false);
    else out += t.Text(*p);
  }
  return out;
}

bool HasExpansion(const Node& word) {
  for (const Node* p : word.kids) {
    switch (p->kind) {
      case Kind::Lit:
      case Kind::SglQuoted:
        break;
      case Kind::DblQuoted:
        for (const Node* q : p->kids) {
          if (q->kind != Kind::Lit) return true;
        }
        break;
      // Everything but fixed text counts, ExtGlob included, so true means that the word's value is
      // not settled by its literals alone.
      default:
        return true;
    }
  }
  return false;
}

// Gives callers that go through a word's parts themselves the same rules as Unquote. It adds to
// out without clearing it. Single-quoted text must not be passed here, since its backslashes are
// literal.
void AppendUnescapedLiteral(std::string& out, std::string_view lit, bool in_double_quotes) {
  if (in_double_quotes) {
    unescapeSome(out, lit, true);
  } else {
    unescapeBare(out, lit);
  }
}

}  // namespace shell
