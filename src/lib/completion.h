// Shell completion scripts for a command tree.
//
// Every script is a thin shell-side loop: on each completion it calls the program back
// with the hidden request `__complete <words before the cursor...> <current word>` (or
// `__completeNoDesc`, which leaves out the descriptions), reads one candidate per line
// ("value" or "value<TAB>description") and a last line ":<directive>", and hands the
// candidates to the shell. The directive is the bit set of CompDirective (lib/cmd.h):
// an error, no space after the word, no file names, complete file names with the given
// extensions, complete directories, keep the program's order.
//
// Because the candidates come from the program itself, commands added later complete
// without a new script.
#pragma once

#include <string>

#include "lib/cmd.h"

namespace lib::cmd {

// For bash 4 and later; uses bash-completion's helpers when they are loaded and falls
// back to the plain COMP_WORDS interface otherwise. Candidates without descriptions.
std::string BashCompletion(Command& root);
// For zsh with compinit: loads from a file on $fpath (#compdef) or from `source`.
std::string ZshCompletion(Command& root, bool with_descriptions);
// For fish 3.
std::string FishCompletion(Command& root, bool with_descriptions);
// For PowerShell 5.1 and 7 (Register-ArgumentCompleter -Native).
std::string PowerShellCompletion(Command& root, bool with_descriptions);

}  // namespace lib::cmd
