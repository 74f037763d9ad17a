// tessarin explain [topic]
#include "commands/help/explain_cmd.h"
#include "lib/strutil.h"

#include <unistd.h>

#include <re2/re2.h>

#include "cli/options.h"
#include "cli/tui_glue.h"
#include "commands/help/explain_tui.h"
#include "lib/text.h"
#include "ui/global.h"
#include "ui/table.h"

namespace helpcmd {
using namespace cli;

namespace {

// The pieces are views into s, so s must outlive them. There is at least one piece: an empty s
// gives one empty piece, and "a\n" gives "a" and an empty one.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Mentions of the program in prose: its name followed by words, flags and <placeholders>.
// Compiled on first use, never at start-up.
const re2::RE2& MentionPattern() {
  // Held by pointer and not deleted, so no destructor runs at program exit. The word boundary and
  // the lower-case name keep "xtessarin" and "Tessarin" out. Only spaces and tabs may join the
  // words, so punctuation or a line break ends a match: in "tessarin local, then" it is "tessarin
  // local".
  static const re2::RE2* re =
      new re2::RE2(R"(\btessarin((?:[ \t]+(?:--?[a-z][\w-]*|[a-z][\w-]*|<[a-z_-]+>))*))");
  return *re;
}

// The end (within the match) of the mention that a match holds, or 0 when no command
// of the tree is mentioned.
size_t MentionEnd(std::string_view match, lib::cmd::Command& root) {
  // Walks down the tree word by word, with end kept just after the last word accepted. For
  // "tessarin mock start --vendor whoop", mock and start move current down, --vendor extends end,
  // and whoop is no subcommand, so the walk stops and whoop stays outside the mention.
  lib::cmd::Command* current = &root;
  bool matched = false;
  size_t end = 0;
  size_t i = std::string_view("tessarin").size();
  while (i < match.size()) {
    while (i < match.size() && (match[i] == ' ' || match[i] == '\t')) ++i;
    size_t j = i;
    while (j < match.size() && match[j] != ' ' && match[j] != '\t') ++j;
    if (j == i) break;
    std::string_view word = match.substr(i, j - i);
    if (word[0] == '-' || word[0] == '<') {
      // A flag or placeholder counts only after a command was found, so "tessarin --help" is no
      // mention.
      if (!matched) break;
      end = j;
    } else if (lib::cmd::Command* sub = findSub(*current, word)) {
      current = sub;
      matched = true;
      end = j;
    } else {
      // A topic is an argument and not a node of the tree, so it is looked up among the primers.
      // "tessarin explain nothing" ends after explain.
      if (matched && current->Name() == "explain" && findExplainTopic(word)) end = j;
      break;
    }
    i = j;
  }
  return matched ? end : 0;
}

std::string TrimmedJoin(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view l : lines) {
    std::string_view t = lib::TrimSpace(l);
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

// Subcommands are tried in the order of Commands(), each by name and then by aliases, so an alias
// of an earlier one wins over the same word as a later one's name.
lib::cmd::Command* findSub(lib::cmd::Command& c, std::string_view word) {
  for (lib::cmd::Command* sub : c.Commands()) {
    if (sub->Name() == word) return sub;
    for (const auto& a : sub->aliases)
      if (a == word) return sub;
  }
  return nullptr;
}

// Without a root there is no tree to check against, so the text comes back unchanged. Otherwise
// copied tells how much of the text has gone to out, and found points into text, which is what
// makes the pointer differences below valid offsets.
std::string markCommandMentions(const std::string& text, lib::cmd::Command* root) {
  if (!root) return text;
  std::string out;
  size_t copied = 0;
  const re2::RE2& re = MentionPattern();
  re2::StringPiece whole(text);
  re2::StringPiece found;
  for (size_t from = 0; from < text.size() && re.Match(whole, from, text.size(), re2::RE2::UNANCHORED, &found, 1);
       from = static_cast<size_t>(found.data() - text.data()) + found.size()) {
    size_t pos = static_cast<size_t>(found.data() - text.data());
    std::string match(found.data(), found.size());
    size_t end = MentionEnd(match, *root);
    // Since copied stays put here, the unmarked match goes out with a later append.
    if (end == 0) continue;
    out.append(text, copied, pos - copied);
    out += '`';
    out.append(match, 0, end);
    out += '`';
    // Words after the mention are copied plain and not searched again, because the loop resumes
    // behind the whole match. A second mention in the same run of words therefore stays unmarked.
    out.append(match, end, std::string::npos);
    copied = pos + match.size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Cuts the body at blank lines, then cuts each paragraph where indented and flush lines meet,
// giving one block per run. An empty body still passes the loop once and gives one Prose block
// with empty text.
std::vector<ui::Block> explainBody(std::string_view body, lib::cmd::Command* root) {
  std::vector<ui::Block> blocks;
  std::string trimmed(lib::TrimSpace(body));
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t sep = trimmed.find("\n\n", start);
    std::string_view para = std::string_view(trimmed).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    // After the last paragraph, start goes one past the size, which is what ends the loop.
    start = sep == std::string::npos ? trimmed.size() + 1 : sep + 2;

    std::vector<std::string_view> run;
    bool run_is_code = false;
    auto close = [&] {
      if (run.empty()) return;
      if (run_is_code) {
        ui::CodeBlock cb;
        // The indent only marks a line as code and is trimmed off here, deeper levels included.
        for (std::string_view l : run) cb.lines.emplace_back(lib::TrimSpace(l));
        blocks.emplace_back(std::move(cb));
      } else {
        // Lines are joined before marking because the pattern does not cross a line break: a
        // mention wrapped over two lines would otherwise be cut at the first.
        blocks.emplace_back(ui::Prose{markCommandMentions(TrimmedJoin(run), root), 72, false});
      }
      run.clear();
    };
    for (std::string_view line : SplitLines(para)) {
      bool code = line.starts_with("  ") || line.starts_with("\t");
      // This must come before run_is_code changes, since close builds the block from the old kind.
      if (!run.empty() && code != run_is_code) close();
      run_is_code = code;
      run.push_back(line);
    }
    close();
  }
  return blocks;
}

std::vector<ui::Example> explainExamples(const explainTopic& topic) {
  std::vector<ui::Example> out;
  for (const std::string& line : topic.Examples) {
    // The search begins at index 1, so a line that starts with # can stay whole as a command.
    // "tessarin a # b # c" splits at the first # found, into "tessarin a" and "b # c".
    size_t hash = line.size() > 1 ? line.find('#', 1) : std::string::npos;
    if (hash == std::string::npos) {
      out.push_back({line, ""});
    } else {
      out.push_back({std::string(lib::TrimSpace(std::string_view(line).substr(0, hash))),
                     std::string(lib::TrimSpace(std::string_view(line).substr(hash + 1)))});
    }
  }
  return out;
}

ui::Doc explainDoc(const explainTopic& topic, lib::cmd::Command* root) {
  ui::Doc doc;
  doc.Add(ui::Heading{topic.Title, topic.Summary, 72});
  for (ui::Block& b : explainBody(topic.Body, root)) doc.Add(std::move(b));
  // Empty lists add no block, so a topic without related ones ends with its examples or its body.
  if (!topic.Examples.empty()) doc.Add(ui::Examples{"", explainExamples(topic), false});
  if (!topic.Related.empty()) doc.Add(ui::Labelled{"Related", lib::Join(topic.Related, " \u00b7 ")});
  return doc;
}

ui::Doc explainIndexDoc() {
  ui::Table t;
  t.title = "Topics";
  t.count = std::to_string(explainTopics().size());
  t.columns = {ui::Column{"Topic", false, false, 8}, ui::Column{"About", false, false, 20}};
  for (const auto& [k, topic] : explainTopics()) t.rows.push_back({k, topic.Summary});
  t.footer = "tessarin explain <topic> reads one";
  return ui::Doc{std::move(t)};
}

lib::Error listExplainTopics() { return ui::renderDoc(explainIndexDoc()); }

lib::Error renderExplainTopic(const explainTopic& topic, lib::cmd::Command* root) {
  return ui::renderDoc(explainDoc(topic, root));
}

// One optional topic selects the path: none gives the index, a known one its primer, an unknown
// one an error that is returned and not printed. The format only changes how the first two are
// shown.
lib::Error runExplain(lib::cmd::Command& c, const lib::cmd::Args& args) {
  bool json = Opts().format == "json";
  auto print = [&c](const lib::json::Value& v) -> lib::Error {
    // The process-wide UI takes precedence; the command's own output is used when none is set.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  };
  if (args.empty()) return json ? print(explainIndexJSON()) : listExplainTopics();
  std::string key = lib::ToLower(lib::TrimSpace(args[0]));
  const explainTopic* topic = findExplainTopic(key);
  if (!topic) return suggestExplainTopic(key);
  return json ? print(explainJSON(key, *topic)) : renderExplainTopic(*topic, &c.Root());
}

std::unique_ptr<lib::cmd::Command> newExplainCmd() {
  auto c = std::make_unique<lib::cmd::Command>("explain [topic]", "Read a plain-language primer on a concept");
  c->long_help =
      "Prints a short primer on one of the platform's concepts, such as ZXI or HRV.\n"
      "Without a topic it lists the topics. It needs no login and no network. With\n"
      "--json it prints the topic (title, summary, body, examples) as an object, or\n"
      "the list of topics as an object with \"items\".";
  c->example =
      "  # List the topics\n"
      "  tessarin explain\n"
      "\n"
      "  # Read about the Zentrix Interface\n"
      "  tessarin explain zxi\n"
      "\n"
      "  # Read about heart rate variability\n"
      "  tessarin explain hrv";
  c->args = lib::cmd::MaximumNArgs(1);
  // The limit of one argument set above is why runExplain looks at args[0] alone.
  c->run = runExplain;
  // The interface's explain screen reads the same primers and runs their examples.
  TUIExplainGlue() = [](tui::Deps& d) {
    // Building the command also installs this hook as a side effect. The adapters drop the
    // interface's context and pass an empty RunContext, so an example started there has no
    // deadline but kExampleLimit.
    ExplainDeps e = explainDeps();
    d.ListExplain = e.ListExplain;
    d.Explain = [explain = e.Explain](tui::Ctx, const std::string& topic) { return explain({}, topic); };
    d.RunExample = [run = e.RunExample](tui::Ctx, const std::string& line) { return run({}, line); };
  };
  return c;
}

}  // namespace helpcmd
