/*
 * Turns four script templates into shell completion for a command tree. Each public function
 * climbs to the root command and has Fill put its name, an identifier made from it and the hidden
 * request into the template. The finished script calls the program back at each completion and
 * reads candidates line by line, then a closing directive made of bits. Bit 1 drops the answer in
 * all four scripts; bash, zsh and fish also read 4 (no file names), 8 (file extensions) and 16
 * (directories), so a change to the bits has to be made in each template.
 */
#include "lib/completion.h"

#include <string_view>

namespace lib::cmd {

namespace {

// The scripts below are templates: @NAME@ is the program's name as typed, @FN@ the same
// name made into a shell identifier, @REQUEST@ the hidden request to call back.

constexpr std::string_view kBash = R"BASH(# bash completion for @NAME@                                   -*- shell-script -*-
#
# Load it into the current shell:   source <(@NAME@ completion bash)
# or install it for every shell:    @NAME@ completion bash > /etc/bash_completion.d/@NAME@
#
# The candidates come from the program itself: every completion runs
# "@NAME@ @REQUEST@ <words before the cursor> <current word>".
# Set BASH_COMP_DEBUG_FILE to a file name to trace the requests.

__@FN@_debug() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

_@FN@() {
    local cur words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        local prev split
        _init_completion -n =: || return
    else
        # bash splits "--format=js" at "=" into three words; join them again, as
        # bash-completion does, so that the program sees the flag and its value.
        words=()
        local i w
        for (( i = 0; i <= COMP_CWORD; i++ )); do
            w=${COMP_WORDS[i]}
            if (( i > 0 )) && [[ $w == "=" || ${COMP_WORDS[i-1]} == "=" ]]; then
                words[${#words[@]}-1]+=$w
            else
                words+=("$w")
            fi
        done
        cword=$(( ${#words[@]} - 1 ))
        cur=${words[cword]}
    fi
    COMPREPLY=()

    local out
    out=$("${words[0]}" @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return

    # The last line is ":<directive>".
    local directive=0 last=${out##*$'\n'}
    if [[ $last =~ ^:[0-9]+$ ]]; then
        directive=${last#:}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=; fi
    fi
    __@FN@_debug "words: ${words[*]:0:cword} cur: $cur directive: $directive"
    (( directive & 1 )) && return

    local -a values=()
    local line
    while IFS= read -r line; do
        [[ -n $line ]] && values+=("${line%%$'\t'*}")
    done <<<"$out"

    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null

    if (( directive & 8 )); then
        # The values are file extensions.
        local exts
        exts=$(IFS='|'; printf '%s' "${values[*]}")
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "$exts"
        else
            local f e
            while IFS= read -r f; do
                if [[ -d $f ]]; then COMPREPLY+=("$f"); continue; fi
                for e in "${values[@]}"; do
                    [[ $f == *."$e" ]] && COMPREPLY+=("$f")
                done
            done < <(compgen -f -- "$cur")
        fi
        return
    fi
    if (( directive & 16 )); then
        # Directories, inside the given one when there is a value.
        if (( ${#values[@]} )); then
            mapfile -t COMPREPLY < <(cd -- "${values[0]}" 2>/dev/null && compgen -d -- "$cur")
        elif declare -F _filedir >/dev/null 2>&1; then
            _filedir -d
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        fi
        return
    fi
    if (( ${#values[@]} == 0 )); then
        (( directive & 4 )) && return
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
    fi

    local v
    for v in "${values[@]}"; do
        [[ $v == "$cur"* ]] && COMPREPLY+=("$v")
    done
    # bash replaces only the text after the last "=" of the word ("--format=js" puts
    # back "js"), so the candidates lose what comes before it.
    if [[ $cur == *=* && $COMP_WORDBREAKS == *=* ]]; then
        local keep=${cur%"${cur##*=}"}
        COMPREPLY=("${COMPREPLY[@]#"$keep"}")
    fi
    # bash breaks words at ":"; keep only what follows the break in each candidate.
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
}

complete -F _@FN@ @NAME@
)BASH";

// Zsh counts words from 1, so words[1] is the program and the range from 2 to CURRENT-1 is what
// stands before the cursor. A colon separates value from description for _describe, so one inside
// a value is escaped: a:b is passed as a\:b. The test at the end covers both ways of loading:
// autoloaded from fpath, the file runs as the function's first call and must complete at once;
// sourced, it only registers the function.
constexpr std::string_view kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it into the current shell (after compinit):  source <(@NAME@ completion zsh)
# or save it as a file named _@NAME@ in a directory on $fpath.
#
# The candidates come from the program itself: every completion runs
# "@NAME@ @REQUEST@ <words before the cursor> <current word>".

_@FN@() {
    local -a lines values described
    local out line value desc directive=0 cur=${words[CURRENT]}

    out=$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT-1]}" "$cur" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    # The last line is ":<directive>".
    if [[ ${lines[-1]} == :[0-9]* && ${lines[-1]#:} != *[^0-9]* ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    (( directive & 1 )) && return 1

    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        values+=("$value")
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        if [[ -n $desc ]]; then
            described+=("${value//:/\\:}:$desc")
        else
            described+=("${value//:/\\:}")
        fi
    done

    if (( directive & 8 )); then
        # The values are file extensions.
        _files -g "*.(${(j:|:)values})"
        return
    fi
    if (( directive & 16 )); then
        if (( ${#values} )); then
            _files -W "${values[1]}" -/
        else
            _files -/
        fi
        return
    fi
    if (( ${#values} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    local -a opts=()
    (( directive & 2 )) && opts+=(-S '')
    _describe -t @FN@-values 'completions' described "${opts[@]}"
}

if [[ ${funcstack[1]} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)ZSH";

// The current word is quoted in the call so that an empty one still arrives as an argument;
// unquoted, fish would drop it and the program would complete the word before. Candidates are
// printed with their tab and description, since fish splits them itself. The first complete line
// erases earlier rules, so loading twice does not double them, and -f turns off file names, which
// is why the script asks for paths explicitly where it wants them.
constexpr std::string_view kFish = R"FISH(# fish completion for @NAME@
#
# Load it into the current shell:  @NAME@ completion fish | source
# or save it as ~/.config/fish/completions/@NAME@.fish
#
# The candidates come from the program itself: every completion runs
# "@NAME@ @REQUEST@ <words before the cursor> <current word>".

function __@FN@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out ($program @REQUEST@ $tokens "$current" 2>/dev/null)
    or return

    # The last line is ":<directive>".
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end

    set -l values
    for line in $out
        test -n "$line"; and set -a values $line
    end

    if test (math "bitand($directive, 8)") -ne 0
        # The values are file extensions.
        for path in (__fish_complete_path "$current")
            set -l file (string split -m 1 \t -- $path)[1]
            if test -d "$file"
                printf '%s\n' $path
                continue
            end
            for ext in $values
                string match -q -- "*.$ext" $file; and printf '%s\n' $path
            end
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories "$current"
        return
    end
    if test (count $values) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$current"
        end
        return
    end
    printf '%s\n' $values
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FN@_complete)'
)FISH";

// The command elements include the word being typed, so it is taken off $before when it is not
// empty. For "app mock st" the elements are app, mock and st, which leaves mock before and st as
// current; after "app mock " nothing is taken off and current is empty. Of the directive only bit
// 1 is used. A candidate containing white space is put in single quotes with inner quotes doubled,
// and one without a description shows its own name as the tip.
constexpr std::string_view kPowerShell = R"PS(# PowerShell completion for @NAME@
#
# Load it into the current session:  @NAME@ completion powershell | Out-String | Invoke-Expression
# or add that line to your profile ($PROFILE).
#
# The candidates come from the program itself: every completion runs
# "@NAME@ @REQUEST@ <words before the cursor> <current word>".

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, the program first; the word being completed goes last.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $before = @()
    if ($words.Count -gt 1) { $before = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -ne '' -and $before.Count -gt 0) {
        if ($before.Count -gt 1) { $before = @($before[0..($before.Count - 2)]) } else { $before = @() }
    }
    $current = $WordToComplete
    # Before 7.3 an empty argument never reaches a native program.
    $v = $PSVersionTable.PSVersion
    if ($current -eq '' -and ($v.Major -lt 7 -or ($v.Major -eq 7 -and $v.Minor -lt 3))) { $current = '""' }

    $out = @(& $program '@REQUEST@' @before $current 2>$null)
    if ($out.Count -eq 0) { return }

    # The last line is ":<directive>".
    $directive = 0
    if ($out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        if ($out.Count -gt 1) { $out = @($out[0..($out.Count - 2)]) } else { $out = @() }
    }
    if ($directive -band 1) { return }

    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        if (-not $name.StartsWith($WordToComplete)) { continue }
        $tip = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') { $tip = $parts[1] }
        $text = $name
        if ($name -match '\s') { $text = "'" + ($name -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $name, 'ParameterValue', $tip)
    }
}
)PS";

// Makes a name fit for use inside shell function names: "my-app.2" becomes "my_app_2". A leading
// digit is kept, which works because the templates put an underscore before the identifier in
// every function name. Different names can meet in one result, as a-b and a_b do.
std::string Identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale. The test goes byte by byte, so
    // a character of two bytes in UTF-8 becomes two underscores.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Copies the template in one pass and replaces the three known placeholders. Inserted text is not
// scanned again, so an @ within the program's name is left as it is. The templates are full of
// other @ signs, such as "${words[@]}" in bash and "@(" in PowerShell, so an unknown key is no
// error and goes through as plain text.
std::string Fill(std::string_view tmpl, Command& root, bool with_descriptions) {
  const std::string name = root.Name();
  const std::string fn = Identifier(name);
  // Both requests return the same kind of list; the second leaves the descriptions out, so the
  // choice is fixed in the script when it is generated.
  const std::string request = with_descriptions ? "__complete" : "__completeNoDesc";
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '@') {
      // The search runs to the next @ however far away it is, so the key may be a long stretch of
      // script; that is harmless because it then matches none of the three names.
      auto end = tmpl.find('@', i + 1);
      if (end != std::string_view::npos) {
        std::string_view key = tmpl.substr(i + 1, end - i - 1);
        const std::string* value = key == "NAME" ? &name : key == "FN" ? &fn : key == "REQUEST" ? &request : nullptr;
        if (value) {
          out += *value;
          // Continues after the closing @, which would otherwise be copied into the script behind
          // the value.
          i = end + 1;
          continue;
        }
      }
    }
    // Moves on by one character only, even after an @ that opened no placeholder. In "@(& $program
    // '@REQUEST@'" the first @ pairs with the one before REQUEST and matches nothing; skipping the
    // whole stretch would step over the real placeholder's opening sign.
    out.push_back(tmpl[i++]);
  }
  return out;
}

}  // namespace

// Asks for the request without descriptions, since the bash script keeps only the text before a
// tab. For "app mock st" it sends mock and then st, and offers only the answers that begin with
// st.
std::string BashCompletion(Command& root) { return Fill(kBash, root.Root(), false); }
// Any command of the tree may be passed in: Root() finds the top one, whose name is what the user
// types. The same holds for the other three functions.
std::string ZshCompletion(Command& root, bool with_descriptions) { return Fill(kZsh, root.Root(), with_descriptions); }
std::string FishCompletion(Command& root, bool with_descriptions) {
  return Fill(kFish, root.Root(), with_descriptions);
}
std::string PowerShellCompletion(Command& root, bool with_descriptions) {
  return Fill(kPowerShell, root.Root(), with_descriptions);
}

}  // namespace lib::cmd
