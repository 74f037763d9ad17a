// The completion scripts in the real shells: each is loaded the way its comment tells
// people to, then asked to complete, and must call the program back for the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace {

using ::testing::HasSubstr;

class Completion : public ::testing::Test {
 protected:
  e2e::TempDir home;

  // Runs a shell with the program's directory first on PATH, so that the scripts find
  // the program by its name as a person would have typed it.
  e2e::Result Shell(const std::string& shell, std::vector<std::string> args) {
    e2e::Options o;
    std::string dir = std::filesystem::path(e2e::Binary()).parent_path().string();
    const char* path = std::getenv("PATH");
    o.env["PATH"] = dir + ":" + (path ? path : "/usr/bin:/bin");
    o.env["XDG_CONFIG_HOME"] = (home.path() / ".config").string();
    o.env["XDG_DATA_HOME"] = (home.path() / ".local/share").string();
    o.env["XDG_CACHE_HOME"] = (home.path() / ".cache").string();
    return e2e::RunProgram(shell, home.path(), args, o);
  }

  static bool Have(const std::string& file) { return std::filesystem::exists(file); }
};

// Completes `words` (the last one the word under the cursor) through the bash script
// and prints each candidate in <>.
std::string BashDriver(bool with_bash_completion, const std::string& line) {
  std::string s;
  if (with_bash_completion) s += "source /usr/share/bash-completion/bash_completion || exit 7\n";
  s += "source <(tessarin completion bash) || exit 8\n"
       "complete -p tessarin >/dev/null || exit 9\n"
       "COMP_LINE='" + line + "'\n"
       "COMP_POINT=${#COMP_LINE}\n"
       "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
       "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
       "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
       "_tessarin tessarin \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
       "printf '<%s>' \"${COMPREPLY[@]}\"\n";
  return s;
}

TEST_F(Completion, Bash) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"tessarin ver", "<version>"},
      {"tessarin completion ", "<bash><zsh><fish><powershell>"},
      {"tessarin completion f", "<fish>"},
      {"tessarin help ver", "<version>"},
      {"tessarin version --bu", "<--build>"},
      {"tessarin nosuchthing", "<>"},
      // A flag's value: its known values, never command names.
      {"tessarin --format ", "<text><json><ndjson>"},
      {"tessarin --format nd", "<ndjson>"},
      {"tessarin --format=js", "<json>"},
      {"tessarin --theme e", "<ember>"},
      {"tessarin --theme=m", "<mono>"},
      {"tessarin mock start --scenario wo", "<workout>"},
      {"tessarin mock record --vendor g", "<garmin>"},
      {"tessarin mock start --port ", "<>"},
      {"tessarin --format json ver", "<version>"},
      {"tessarin version -", "<-h><-q><-v><--build><--format><--help><--json><--no-color><--quiet><--theme><--verbose>"},
  };
  for (bool helpers : {true, false}) {
    if (helpers && !Have("/usr/share/bash-completion/bash_completion")) {
      ADD_FAILURE() << "bash-completion is not installed";
      continue;
    }
    for (const auto& c : cases) {
      auto r = Shell("bash", {"--norc", "--noprofile", "-c", BashDriver(helpers, c.line)});
      EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r.err;
      EXPECT_EQ(r.out, c.want) << c.line << (helpers ? " (bash-completion)" : " (plain bash)");
    }
  }
}

TEST_F(Completion, BashLineEditor) {
  // bash itself, on a pseudo terminal: readline splits "--format=js" at "=" and puts
  // back only what follows it, which the driver above cannot show. zsh's zpty runs the
  // interactive bash; a key bound to a shell function saves the edited line.
  const std::string driver = R"ZSH(
zmodload zsh/zpty || exit 3
out=$HOME/line.txt
rc=$HOME/bashrc
rm -f $out
{
  [[ $2 == helpers ]] && print -r -- 'source /usr/share/bash-completion/bash_completion'
  print -r -- 'source <(tessarin completion bash)'
  print -r -- "save() { printf '%s\\n' \"\$READLINE_LINE\" >$out; }"
  print -r -- "bind -x '\"\\C-x\": save'"
} >$rc
zpty b bash --noprofile --rcfile $rc -i
zpty -w -n b "$1"$'\t'
sleep 0.3
zpty -w -n b $'\x18'
for i in {1..200}; do [[ -s $out ]] && break; sleep 0.05; done
zpty -d b
cat $out
)ZSH";
  struct Case {
    const char* typed;
    const char* line;
  };
  const Case cases[] = {
      {"tessarin --format js", "tessarin --format json \n"},
      {"tessarin --format=nd", "tessarin --format=ndjson \n"},
      {"tessarin --format=", "tessarin --format=\n"},  // three values: nothing is inserted
      {"tessarin --format ", "tessarin --format \n"},   // and no command name either
      {"tessarin --theme emb", "tessarin --theme ember \n"},
      {"tessarin mock start --scenario=work", "tessarin mock start --scenario=workout \n"},
      {"tessarin ver", "tessarin version \n"},
  };
  for (const char* mode : {"plain", "helpers"}) {
    for (const auto& c : cases) {
      auto r = Shell("zsh", {"-f", "-c", driver, "zsh", c.typed, mode});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, c.line) << c.typed << " (" << mode << ")";
    }
  }
}

TEST_F(Completion, BashOffersNoFileNamesUnlessAsked) {
  // The program answers "no file names" for words it has no candidates for; the script
  // must not fall back to the files of the directory.
  std::ofstream(home.path() / "notes.txt") << "x";
  auto r = Shell("bash", {"--norc", "--noprofile", "-c",
                          "cd \"$HOME\"; " + BashDriver(false, "tessarin explain zxi no")});
  EXPECT_EQ(r.out, "<>") << r.err;
}

TEST_F(Completion, Zsh) {
  // zsh completes only inside its line editor, so an interactive zsh runs on a pseudo
  // terminal: type the words and a tab, then a key bound to a widget that saves the
  // edited line.
  const std::string driver = R"ZSH(
zmodload zsh/zpty || exit 3
out=$HOME/buffer.txt
rm -f $out
zpty z zsh -f -i
zpty -w z "autoload -Uz compinit; compinit -u -D; source <(tessarin completion zsh) || print LOADFAIL >$out; save() { print -r -- \"\$BUFFER\" >$out; }; zle -N save; bindkey '^X' save"
zpty -w -n z "$1"$'\t'
zpty -w -n z $'\x18'
for i in {1..200}; do [[ -s $out ]] && break; sleep 0.05; done
zpty -d z
cat $out
)ZSH";
  struct Case {
    const char* typed;
    const char* line;
  };
  const Case cases[] = {
      {"tessarin ver", "tessarin version \n"},
      {"tessarin completion z", "tessarin completion zsh \n"},
      {"tessarin help expl", "tessarin help explain \n"},
      {"tessarin version --bu", "tessarin version --build \n"},
      {"tessarin --format nd", "tessarin --format ndjson \n"},
      {"tessarin --format=js", "tessarin --format=json \n"},
      {"tessarin --theme emb", "tessarin --theme ember \n"},
  };
  for (const auto& c : cases) {
    auto r = Shell("zsh", {"-f", "-c", driver, "zsh", c.typed});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.line) << c.typed;
  }
}

TEST_F(Completion, Fish) {
  auto r = Shell("fish", {"--no-config", "-c",
                          "tessarin completion fish | source; or exit 8\n"
                          "complete -C 'tessarin ver'; echo ==\n"
                          "complete -C 'tessarin completion '; echo ==\n"
                          "complete -C 'tessarin version --bu'; echo ==\n"
                          "complete -C 'tessarin --format '; echo ==\n"
                          "complete -C 'tessarin --format=nd'"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "version\tShow the CLI version\n==\n"
            "bash\nfish\npowershell\nzsh\n==\n"
            "--build\tInclude commit, build date, toolchain version, OS and architecture\n==\n"
            "json\nndjson\ntext\n==\n"
            "--format=ndjson\n");
}

TEST_F(Completion, PowerShellScriptCallsBack) {
  // No PowerShell on this machine: check that the script registers a native completer
  // for the program and asks it with the descriptions request.
  auto r = e2e::Run(home.path(), {"completion", "powershell"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'tessarin' -ScriptBlock {"));
  EXPECT_THAT(r.out, HasSubstr("& $program '__complete' @before $current"));
  EXPECT_EQ(r.out.find('@' + std::string("NAME@")), std::string::npos);
}

}  // namespace
