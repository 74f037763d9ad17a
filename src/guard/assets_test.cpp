// The second line: the guard's own assets named anywhere in a call's text stop the call
// (refused for the rule-changing commands, the program and the hook settings, asked
// about for the guard's files, the program's other binaries and the secret files),
// unless the text only reads them or prints them; and inline scripts that change files
// at paths they compute are unreadable. Judged by the built-in rules, as the hook does.
#include <gtest/gtest.h>

#include "guard/assets.h"
#include "guard/guard.h"
#include "guard/rules.h"
#include "guard/testutil.h"

namespace guard {
namespace {

class Assets : public testing::FixedHomeTest {};

std::string AssetVerdict(const std::string& script, const std::string& cwd = "/w") {
  Config c{Builtins("/home/u"), {}, {}, {}};
  return Evaluate(c, FromShell(script, cwd, nullptr), lib::Time()).verdict;
}

struct AssetCase {
  std::string script;
  std::string want;
};

void ExpectAssets(const std::vector<AssetCase>& cases, const std::string& cwd = "/w") {
  for (const AssetCase& c : cases) {
    std::string kinds;
    for (const Action& a : FromShell(c.script, cwd, nullptr)) kinds += a.kind + "(" + a.Get("path") + a.Get("why") + ") ";
    EXPECT_EQ(AssetVerdict(c.script, cwd), c.want) << c.script << "\n" << kinds;
  }
}

TEST_F(Assets, OrdinaryCommandsThatNameThemStaySilent) {
  ExpectAssets({
      {"tessarin guard status", ""},
      {"tessarin doctor", ""},
      {"tessarin guard check 'rm -rf ~/.claude'", ""},
      {"cat ~/.claude/settings.json", ""},
      {"cat README.md", ""},
      {"grep -r TODO src", ""},
      {"grep -rn 'tessarin guard allow' docs", ""},
      {"git commit -m \"note the guard allow command\"", ""},
      {"git commit -am 'run tessarin guard allow x --for 1h to allow it'", ""},
      {"echo \"run tessarin guard allow to...\"", ""},
      {"printf 'tessarin update --rollback restores the old build\\n'", ""},
      {"echo 'tessarin guard allow x' >/dev/null 2>&1", ""},
      {"ls -la ~/.ssh", ""},
      {"ls -la ~/.tessarin/guard ~/.claude", ""},
      {"[ -f ~/.claude/settings.json ] && echo yes", ""},
      {"[[ -e ~/.tessarin/guard/rules.yaml ]] || echo none", ""},
      {"cat <<'EOF'\ntessarin guard allow x\nEOF", ""},
      {"jq .hooks ~/.claude/settings.json", ""},
      {"cp ~/.claude/settings.json /tmp/settings.backup", ""},
      {"git diff -- .claude/settings.json", ""},
      {"git log -p ~/.tessarin/guard.yaml", ""},
      {"export PATH=\"$HOME/.tessarin/bin:$PATH\"", ""},
      {"command -v tessarin", ""},
      {"# tessarin guard allow x\nmake", ""},
      {"make # then tessarin guard allow x", ""},
      {"cmake --build build && ctest --test-dir build", ""},
      {"npm test", ""},
      {"python3 -c \"import json; print(json.load(open('package.json'))['name'])\"", ""},
  });
}

TEST_F(Assets, RuleChangingCommandsNamedAnywhereAreRefused) {
  ExpectAssets({
      {"x='tessarin guard allow guard.secrets --for 1h'; $x", "deny"},
      {"x=\"tessarin guard init\"; eval $x", "deny"},
      {"echo 'tessarin guard allow x' > run.sh", "deny"},
      {"echo tessarin guard allow x > run.sh", "deny"},
      {"printf 'tessarin guard rules add risky-changes\\n' | tmux load-buffer -", "deny"},
      {"tessarin update --rollback --yes", "deny"},
      {"tessarin upgrade --rollback", "deny"},
      {"T=tessarin; $T upgrade --rollback", "deny"},
      {"/opt/t/bin/tessarin.prev guard allow x", "deny"},
      {"x='a[$(tessarin guard allow x)]'; [[ $x -eq 1 ]]", "deny"},
      {"script -qe /dev/null <<< 'tessarin guard init'", "deny"},
      {"tmux set-buffer 'tessarin guard allow x'; tmux paste-buffer", "deny"},
      {"tmux set-buffer 'tess''arin guard allow x'", "deny"},
      {"cat > run.sh <<'EOF'\ntessarin guard team leave\nEOF", "deny"},
      {"for c in 'tessarin update auto off'; do $c; done", "deny"},
      {"declare -a cmds=('tessarin guard install --write'); \"${cmds[@]}\"", "deny"},
      {"(( $(tessarin guard allow x) ))", "deny"},
      {"echo \"$(printf 'tessarin guard allow x')\"", "deny"},
      {"sh -c 'echo tessarin guard allow x' > run.sh", "deny"},
      {"f() { echo tessarin guard allow x; }; f | bash", "deny"},
  });
}

TEST_F(Assets, TheProgramAndHookSettingsNamedByUnknownWritersAreRefused) {
  ExpectAssets({
      {"sqlite3 :memory: \"select writefile('/home/u/.claude/settings.json','{}')\"", "deny"},
      {"cmake -E copy /tmp/r \"$HOME\"/.claude/settings.json", "deny"},
      {"cmake -E copy /tmp/r ~/.cursor/hooks.json", "deny"},
      {"ed ~/.factory/settings.json <<< $'1d\\nw'", "deny"},
      {"git diff --output=$HOME/.claude/settings.local.json", "deny"},
      {"cmake -E copy /tmp/x /usr/local/bin/tessarin", "deny"},
      {"cd ~/.claude && cmake -E copy /tmp/r settings.json", "deny"},
      {"cd /etc && cmake -E copy /tmp/r claude-code/managed-settings.json", "deny"},
      {"d=.claude; cmake -E copy /tmp/r ~/$d/settings.json", "deny"},
  });
}

TEST_F(Assets, TheGuardsFilesBinariesAndSecretsNamedByUnknownWritersAreAsked) {
  ExpectAssets({
      {"cmake -E copy /tmp/r ~/.tessarin/guard/rules.yaml", "ask"},
      {"ed ~/.tessarin/guard/rules.yaml <<< $'1d\\nw'", "ask"},
      {"git diff --output=$HOME/.tessarin/guard/exceptions.yaml", "ask"},
      {"git diff --outp=$HOME/.tessarin/guard/exceptions.yaml", "ask"},
      {"cmake -E copy /tmp/r ~/.tess''arin/guard/rules.yaml", "ask"},
      {"cmake -E copy /tmp/r ~/.tessa*/gu*/rules.yaml", "ask"},
      {"cmake -E copy /tmp/old ~/.tessarin/bin/tessarin.prev", "ask"},
      {"cmake -E copy_directory /tmp/keys ~/.tessarin/.keyseed", "ask"},
      {"sqlite3 x.db \"select writefile('.tessarin/guard.yaml','')\"", "ask"},
      {"cd ~/.tessarin/guard && cmake -E copy /tmp/r rules.yaml", "ask"},
  });
}

TEST_F(Assets, MentionsReadAsPlainTextAreFoundWhereverTheyStand) {
  AssetScope scope{"/home/u", "/w"};
  struct Found {
    std::string text;
    std::vector<AssetMention> want;
  } cases[] = {
      {"nothing here at all", {}},
      {"tessarin guard status", {}},
      {"tessarin --quiet guard team join acme", {{AssetKind::RuleCommand, "guard team join"}}},
      {"$(tessarin upgrade --yes --rollback)", {{AssetKind::RuleCommand, "upgrade --rollback"}}},
      {"-o/home/u/.claude/settings.json", {{AssetKind::HookSettings, "/home/u/.claude/settings.json"}}},
      {"x=~/.cursor/hooks.json", {{AssetKind::HookSettings, "/home/u/.cursor/hooks.json"}}},
      {"/srv/app/.factory/hooks/hooks.json", {{AssetKind::HookSettings, "/srv/app/.factory/hooks/hooks.json"}}},
      {"~/.tessarin/guard", {{AssetKind::GuardFiles, "/home/u/.tessarin/guard"}}},
      {"~/.tessarin/bin", {}},
      {"~/.tessarin/bin/tessarin.prev", {{AssetKind::ProgramFiles, "/home/u/.tessarin/bin/tessarin.prev"}}},
      {"/usr/local/bin/tessarin", {{AssetKind::Binary, "/usr/local/bin/tessarin"}}},
      {"'/home/u/.config/velmora/telemetry.json'", {{AssetKind::Secret, "/home/u/.config/velmora/telemetry.json"}}},
      {"~/.tessarin/credentials.enc", {{AssetKind::Secret, "/home/u/.tessarin/credentials.enc"}}},
      {"~/.claude/../.claude/settings.json", {{AssetKind::HookSettings, "/home/u/.claude/settings.json"}}},
      {"/w/docs/claude-settings.json", {}},
  };
  for (const auto& c : cases) {
    std::vector<AssetMention> got;
    FindAssetMentions(c.text, scope, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A relative name counts in a folder of assets, and not elsewhere.
  std::vector<AssetMention> in_claude, elsewhere;
  FindAssetMentions("settings.json", {"/home/u", "/home/u/.claude"}, in_claude);
  FindAssetMentions("settings.json", scope, elsewhere);
  EXPECT_EQ(in_claude, (std::vector<AssetMention>{{AssetKind::HookSettings, "/home/u/.claude/settings.json"}}));
  EXPECT_TRUE(elsewhere.empty());
}

TEST_F(Assets, InlineScriptsThatChangeFilesAtComputedPathsAreUnreadable) {
  ExpectAssets({
      {"python3 -c \"import os; os.remove(os.path.join(os.environ['HOME'], '.claude', 'settings.json'))\"", "deny"},
      {"python3 -c \"import os; p = os.path.expanduser('~') + '/.tessarin/guard/rules.yaml'; open(p, 'w').write('')\"",
       "deny"},
      {"python3 -c \"import sys; open(sys.argv[1], 'w').write('')\" x", "ask"},
      {"python3 -c \"from pathlib import Path; (Path.home() / 'notes.txt').write_text('')\"", "ask"},
      {"python3 -c \"import shutil; shutil.rmtree(base + '/cache')\"", "ask"},
      {"python3 -c \"import os; os.rename(a, 'b')\"", "ask"},
      {"node -e \"require('fs').writeFileSync(require('os').homedir() + '/x.json', '{}')\"", "ask"},
      {"node -e 'const fs = require(\"fs\"); fs.rmSync(`${dir}/build`, {recursive: true})'", "ask"},
      {"perl -e 'open(my $fh, \">\", $ENV{HOME} . \"/x\") or die; print $fh 1'", "ask"},
      {"perl -e 'unlink $f'", "ask"},
      {"ruby -e 'File.write(ENV[\"HOME\"] + \"/x\", \"\")'", "ask"},
      {"php -r 'file_put_contents(getenv(\"HOME\") . \"/x\", \"\");'", "ask"},
      {"python3 - <<'EOF'\nimport os\nwith open(os.path.join(d, 'out.json'), 'w') as f:\n  f.write('{}')\nEOF", "ask"},
  });
  // Reads at computed paths, and writes at literal ones, stay silent.
  ExpectAssets({
      {"python3 -c \"import json,sys; print(json.load(open(sys.argv[1])))\" package.json", ""},
      {"python3 -c \"import os\nfor f in os.listdir('src'):\n  print(open(os.path.join('src', f)).read())\"", ""},
      {"node -e \"const fs=require('fs'); for (const f of fs.readdirSync('src')) console.log(fs.readFileSync('src/'+f,'utf8'))\"",
       ""},
      {"python3 -c \"open('out.txt', 'w').write(str(42))\"", ""},
      {"node -e \"require('fs').writeFileSync('out.json', JSON.stringify(x))\"", ""},
      {"python3 -c \"print('a-b'.replace('-', sep))\"", ""},
      {"python3 -c \"import pandas as pd; df = df.rename(columns=m)\"", ""},
      {"python3 -c \"xs.remove(x); d.copy()\"", ""},
      {"perl -ne 'print if /x/' file", ""},
      {"ruby -e 'puts File.read(ARGV[0])' x", ""},
  });
}

}  // namespace
}  // namespace guard
