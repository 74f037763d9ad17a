// Text that bash runs though it is written as data: a value read as an arithmetic
// expression (whose array subscripts are expanded, command substitutions included, and
// whose names are values read as expressions again), a name whose subscript is
// evaluated (printf -v, read, [[ -v ]], ${!x}, unset), and a prompt string (${x@P}, PS4).
// Private to the shell analysis: it knows the variables, these functions know how bash
// reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell/shell.h"

namespace guard::arith {

// What the analysis knows of the shell's variables as the text stands.
class Vars {
 public:
  virtual ~Vars() = default;
  // The value the text makes plain, or nullopt.
  virtual std::optional<std::string> Value(std::string_view name) const = 0;
  // Whether the variable is known to hold a number (an arithmetic result, a count).
  virtual bool Numeric(std::string_view name) const = 0;
  // Whether the array is associative: its subscripts are strings, not expressions.
  virtual bool Associative(std::string_view name) const = 0;
};

// What reading such text found.
struct Reading {
  // Text that bash expands as it evaluates (a subscript, a prompt string): each is read
  // as a script of its own (AsScript).
  std::vector<std::string> expanded;
  // Why some part is not known (an expansion without a known value); empty when all is.
  std::string unknown;
  // Names the expression assigns: they hold numbers after it.
  std::vector<std::string> assigned;
  // The characters of values the evaluator may still read (values that name values
  // twice over double at each level); what is past it is unknown. The caller shares
  // it between the contexts of one call.
  std::size_t budget = 1 << 20;
};

// Text that bash's arithmetic evaluator reads (a value, after the shell's expansions).
void Expression(std::string_view text, const Vars& vars, Reading& out);

// A name bash looks up with its subscript evaluated ("a[$(cmd)]"); plain names are
// nothing to read.
void NameRef(std::string_view text, const Vars& vars, Reading& out);

// The arithmetic of a node written in the script: (( )), $(( )), $[ ], the header of
// for (( )), the operands of [[ ]]'s arithmetic tests and its -v, the subscripts,
// offsets, indirections and prompt expansions of ${...}.
void Context(const shell::Tree& t, const shell::Node& n, const Vars& vars, Reading& out);

// An assignment's subscript (a[sub]=value) and the [sub]=value words of an array.
void AssignIndex(const shell::Tree& t, const shell::Node& assign, const Vars& vars, Reading& out);

// The words of a simple command that bash evaluates: let's expressions, the values
// of declare -i (and the names declare -n refers to), the names of printf -v, read,
// test -v and unset.
void Command(const shell::Tree& t, const shell::Node& call, const Vars& vars, Reading& out);

// The text of a word as the arithmetic evaluator gets it, with the known variables
// expanded; unknown names why not.
std::string WordText(const shell::Tree& t, const shell::Node& word, const Vars& vars, std::string& unknown);

// A value the evaluator reads as a number with no names in it ("", "12", "0x1f").
bool PlainNumber(std::string_view value);

// Whether the word's value is a number whatever the files hold: digits, an
// arithmetic expansion, or the output of a counting command (wc, seq, nproc...).
bool NumericWord(const shell::Tree& t, const shell::Node& word);

// Text bash expands (parameters, command substitutions, arithmetic) as a script that
// the analysis reads: a here-document body fed to ":".
std::string AsScript(std::string_view text);

}  // namespace guard::arith
