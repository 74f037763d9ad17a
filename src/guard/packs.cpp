// The built-in packs and the text splice that adds one to a rules file.
//
// No YAML writer keeps a person's comments, so the file is not written back from a node
// tree: the pack's rule texts are inserted where the file's rules list ends, the result
// is read again, and it is written only when it reads as the old rules followed by the
// added ones with everything else unchanged.
#include "guard/packs.h"
#include "guard/rules_file.h"

#include <fmt/format.h>

#include <optional>

#include "lib/files.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"
#include "yaml/yaml.h"

namespace guard {

namespace {

constexpr std::size_t kPackFileLimit = 2u << 20;
constexpr yaml::Budget kBudget{kPackFileLimit, 200000, 64};

struct PackSource {
  const char* name;
  const char* summary;
  const char* header;
  std::vector<const char*> items;  // one rule each, as an item of a list indented by two
};

const std::vector<PackSource>& Sources() {
  static const std::vector<PackSource> sources = {
      {"personal-data",
       "Ask before a prompt or MCP call sends an email address or phone number off this machine.",
       "# personal-data: ask before personal data leaves this machine.\n"
       "# It finds email addresses and phone numbers in prompts and MCP arguments.\n"
       "# Allow sample values with allow_values, for example allow_values: [\"*@example.com\"]\n",
       {"  - id: personal.ask\n"
        "    action: data.personal\n"
        "    verdict: ask\n"
        "    say: \"This would send personal data (an email address or phone number) off this machine. Remove it, "
        "or replace it with a made-up value.\"\n"}},
      {"risky-changes",
       "Ask before migrations, public API contracts, force-pushes, pushes to main/master/production and discarding "
       "work off scratch branches.",
       "# risky-changes: checkpoints before changes that are hard to undo.\n"
       "# Every rule asks; edit \"say\" to point at your own runbook or decision.\n",
       {"  - id: risky.migration-write\n"
        "    action: file.write\n"
        "    verdict: ask\n"
        "    say: \"This writes a database migration. Ask me first; migrations are hard to roll back once "
        "applied.\"\n"
        "    where: {path: \"*/migrations/*|*/migrate/*|*/db/migrate/*|*/alembic/versions/*|*/prisma/migrations/*\"}\n"
        "    unless: {path: \"*/node_modules/*|*/vendor/*|*/.git/*\"}\n",
        "  - id: risky.api-contract-write\n"
        "    action: file.write\n"
        "    verdict: ask\n"
        "    say: \"This changes a public API contract (API v1, OpenAPI, protobuf or GraphQL schema). Ask me first; "
        "clients outside this repo may depend on it.\"\n"
        "    where: {path: \"*/api/v1/*|*/openapi.yaml|*/openapi.yml|*/openapi.json|*/*.openapi.yaml|*/*.openapi.yml|"
        "*/*.openapi.json|*/openapi/*.yaml|*/openapi/*.yml|*/openapi/*.json|*/swagger.yaml|*/swagger.json|"
        "*/proto/*.proto|*/graphql/*.graphql|*/schema.graphql\"}\n"
        "    unless: {path: \"*/node_modules/*|*/vendor/*|*/.git/*\"}\n",
        "  - id: risky.force-push\n"
        "    action: git.push\n"
        "    verdict: ask\n"
        "    say: \"Ask me before any force-push; it rewrites history others may have pulled.\"\n"
        "    where: {force: \"true\"}\n",
        "  - id: risky.push-protected\n"
        "    action: git.push\n"
        "    verdict: ask\n"
        "    say: \"Ask me before pushing straight to main, master or production; open a pull request instead.\"\n"
        "    where: {branch: \"main|master|production\"}\n",
        "  - id: risky.discard-work\n"
        "    action: git.discard\n"
        "    verdict: ask\n"
        "    say: \"Ask me before discarding uncommitted work (reset --hard, clean, restore, checkout --) outside a "
        "scratch branch.\"\n"
        "    where: {current_branch: \"!scratch/*|tmp/*|wip/*|spike/*\"}\n"}},
  };
  return sources;
}

std::string PackText(const PackSource& s) {
  std::string text = std::string(s.header) + "rules:\n";
  for (std::size_t i = 0; i < s.items.size(); ++i) text += std::string(i ? "\n" : "") + s.items[i];
  return text;
}

const PackSource* FindSource(const std::string& name) {
  for (const auto& s : Sources()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// An item text moved from two spaces of indentation to col.
std::string Reindent(std::string_view item, std::size_t col) {
  std::string out;
  const std::string pad(col, ' ');
  std::size_t i = 0;
  while (i < item.size()) {
    std::size_t j = item.find('\n', i);
    std::string_view line = item.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (line.starts_with("  ")) line.remove_prefix(2);
    out += pad;
    out += line;
    out += '\n';
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Block items at col, a blank line between them (and before the first when asked).
std::string BlockItems(const std::vector<std::string_view>& items, std::size_t col, bool blank_first) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 || blank_first) out += '\n';
    out += Reindent(items[i], col);
  }
  return out;
}

std::string FlowConditions(const Conditions& c) {
  std::string out = "{";
  for (const auto& [k, v] : c) {
    if (out.size() > 1) out += ", ";
    out += yaml::DoubleQuoted(k) + ": " + yaml::DoubleQuoted(v);
  }
  return out + "}";
}

// The rule as one flow mapping, for a rules list written in flow style.
std::string FlowRule(const Rule& r) {
  std::string out = "{id: " + yaml::DoubleQuoted(r.id) + ", action: " + yaml::DoubleQuoted(r.action) +
                    ", verdict: " + yaml::DoubleQuoted(r.verdict) + ", say: " + yaml::DoubleQuoted(r.say);
  if (!r.where.empty()) out += ", where: " + FlowConditions(r.where);
  if (!r.unless.empty()) out += ", unless: " + FlowConditions(r.unless);
  if (!r.remember.empty()) out += ", remember: " + yaml::DoubleQuoted(r.remember);
  if (r.shadow) out += ", shadow: true";
  return out + "}";
}

struct Span {
  std::size_t start = 0, end = 0;
  int line = 0, column = 0;
};

std::optional<Span> TokenSpan(fy_node* n) {
  if (n == nullptr) return std::nullopt;
  fy_token* t = fy_node_get_scalar_token(n);
  if (t == nullptr) return std::nullopt;
  const fy_mark* s = fy_token_start_mark(t);
  const fy_mark* e = fy_token_end_mark(t);
  if (s == nullptr || e == nullptr) return std::nullopt;
  return Span{s->input_pos, e->input_pos, s->line, s->column};
}

// The end of the last scalar below n, in the text.
void LastEnd(fy_node* n, std::size_t& end, int depth) {
  if (n == nullptr || depth > 64) return;
  if (fy_node_is_scalar(n) || fy_node_is_alias(n)) {
    if (auto s = TokenSpan(n)) end = std::max(end, s->end);
    return;
  }
  void* iter = nullptr;
  if (fy_node_is_sequence(n)) {
    while (fy_node* item = fy_node_sequence_iterate(n, &iter)) LastEnd(item, end, depth + 1);
  } else if (fy_node_is_mapping(n)) {
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &iter)) {
      LastEnd(fy_node_pair_key(p), end, depth + 1);
      LastEnd(fy_node_pair_value(p), end, depth + 1);
    }
  }
}

// The position just after the line that holds pos (the text's end when it has no line
// break after pos; a line break is then added to text).
std::size_t AfterLine(std::string& text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  if (nl != std::string::npos) return nl + 1;
  text += '\n';
  return text.size();
}

// The closing bracket of the flow collection that opens at open, or npos. Quoted
// texts and comments are skipped; plain scalars in flow context cannot hold brackets.
std::size_t MatchingBracket(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '\'') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The indentation of the first line after the one holding pos that has content.
std::optional<std::size_t> NextContentIndent(std::string_view text, std::size_t pos) {
  std::size_t i = text.find('\n', pos);
  while (i != std::string_view::npos) {
    std::size_t start = i + 1;
    std::size_t k = start;
    while (k < text.size() && text[k] == ' ') ++k;
    if (k < text.size() && text[k] != '\n' && text[k] != '\r' && text[k] != '#') return k - start;
    i = text.find('\n', start);
  }
  return std::nullopt;
}

bool SameRule(const Rule& a, const Rule& b) {
  return a.id == b.id && a.say == b.say && a.action == b.action && a.where == b.where && a.unless == b.unless &&
         a.verdict == b.verdict && a.remember == b.remember && a.shadow == b.shadow;
}

bool SameExceptions(const std::vector<Exception>& a, const std::vector<Exception>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].rule != b[i].rule || a[i].where != b[i].where || a[i].until != b[i].until || a[i].note != b[i].note ||
        a[i].by != b[i].by) {
      return false;
    }
  }
  return true;
}

// The text with the items spliced into its rules list.
lib::Result<std::string> Splice(const std::string& path, std::string text, const std::vector<std::string_view>& items,
                                const std::vector<Rule>& item_rules) {
  const std::string mapping_error = fmt::format("{}: expected a mapping with a rules: list", path);
  fy_node* root = nullptr;
  yaml::Document doc;
  if (!lib::TrimSpace(text).empty()) {
    auto parsed = yaml::Parse(text, /*resolve=*/false, kBudget);
    if (!parsed) return lib::Fail(lib::WrapWith(path, parsed.error()));
    doc = std::move(*parsed);
    root = fy_document_root(doc.get());
  }
  if (root != nullptr && !fy_node_is_mapping(root)) return lib::Fail(lib::Err(mapping_error));
  if (root != nullptr && fy_node_get_style(root) == FYNS_FLOW) {
    return lib::Fail(lib::Err(fmt::format("{}: the file is one flow mapping ({{...}}); write it in block style to add "
                                          "a pack",
                                          path)));
  }
  fy_node* key = nullptr;
  fy_node* value = nullptr;
  if (root != nullptr) {
    void* iter = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(root, &iter)) {
      if (yaml::KeyText(fy_node_pair_key(p)) == "rules") {
        key = fy_node_pair_key(p);
        value = fy_node_pair_value(p);
        break;
      }
    }
  }
  if (key == nullptr) {
    // No rules list yet: a new one at the end.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return text + "rules:\n" + BlockItems(items, 2, false);
  }
  auto key_span = TokenSpan(key);
  if (!key_span) return lib::Fail(lib::Err(mapping_error));
  const std::size_t item_col = static_cast<std::size_t>(key_span->column) + 2;
  if (value == nullptr || (fy_node_is_scalar(value) && yaml::IsNull(value))) {
    if (auto s = TokenSpan(value); s && s->end > s->start && s->start >= key_span->end) {
      text.erase(s->start, s->end - s->start);
    }
    std::size_t at = AfterLine(text, key_span->end);
    text.insert(at, BlockItems(items, item_col, false));
    return text;
  }
  if (!fy_node_is_sequence(value)) return lib::Fail(lib::Err(fmt::format("{}: rules: must be a list", path)));
  if (fy_node_get_style(value) == FYNS_FLOW) {
    std::size_t open = text.find('[', key_span->end);
    std::size_t close = open == std::string::npos ? open : MatchingBracket(text, open);
    if (close == std::string::npos) return lib::Fail(lib::Err(fmt::format("{}: rules: must be a list", path)));
    if (fy_node_sequence_item_count(value) == 0) {
      text.erase(open, close + 1 - open);
      std::size_t at = AfterLine(text, key_span->end);
      text.insert(at, BlockItems(items, item_col, false));
      return text;
    }
    std::string flow;
    for (const Rule& r : item_rules) flow += ", " + FlowRule(r);
    text.insert(close, flow);
    return text;
  }
  // A block list: the new items go after the line where its last item ends, at the
  // column of its dashes.
  std::size_t col = NextContentIndent(text, key_span->end).value_or(item_col);
  std::size_t last = key_span->end;
  LastEnd(value, last, 0);
  // A block scalar's token ends at the start of the line after it: go back to its
  // last character so that the line after it is not skipped.
  while (last > key_span->end && (text[last - 1] == '\n' || text[last - 1] == '\r' || text[last - 1] == ' ')) --last;
  std::size_t at = AfterLine(text, last);
  text.insert(at, BlockItems(items, col, true));
  return text;
}

// The file's top level must be a mapping whose rules, when present, are a list; a
// person is told that before the rules themselves are read.
lib::Error CheckShape(const std::string& path, const std::string& text) {
  if (lib::TrimSpace(text).empty()) return {};
  auto parsed = yaml::Parse(text, /*resolve=*/false, kBudget);
  if (!parsed) return lib::WrapWith(path, parsed.error());
  fy_node* root = fy_document_root(parsed->get());
  if (root == nullptr) return {};
  if (!fy_node_is_mapping(root)) return lib::Err(fmt::format("{}: expected a mapping with a rules: list", path));
  void* iter = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(root, &iter)) {
    if (yaml::KeyText(fy_node_pair_key(p)) != "rules") continue;
    fy_node* v = fy_node_pair_value(p);
    if (v != nullptr && !fy_node_is_sequence(v) && !(fy_node_is_scalar(v) && yaml::IsNull(v))) {
      return lib::Err(fmt::format("{}: rules: must be a list", path));
    }
    break;
  }
  return {};
}

}  // namespace

const std::vector<Pack>& Packs() {
  static const std::vector<Pack> packs = [] {
    std::vector<Pack> out;
    for (const auto& s : Sources()) out.push_back({s.name, s.summary, PackText(s)});
    return out;
  }();
  return packs;
}

lib::Result<std::vector<Rule>> PackRules(const std::string& name) {
  const PackSource* s = FindSource(name);
  if (s == nullptr) {
    std::string names;
    for (const auto& p : Packs()) names += (names.empty() ? "" : " ") + p.name;
    return lib::Fail(lib::Err(fmt::format("unknown pack {} (available: [{}])", lib::Quote(name), names)));
  }
  auto c = ParseRules(PackText(*s));
  if (!c) return lib::Fail(c.error());
  return std::move(c->rules);
}

std::string CoveredBy(const std::vector<Rule>& file_rules, const Rule& pack_rule) {
  for (const Rule& r : file_rules) {
    if (r.id == pack_rule.id) return r.id;
    if (r.shadow || r.action != pack_rule.action || VerdictStrength(r.verdict) < VerdictStrength(pack_rule.verdict) ||
        !r.unless.empty()) {
      continue;
    }
    if (r.where.empty() || r.where == pack_rule.where) return r.id;
  }
  return {};
}

lib::Result<PackAdded> AddPack(const std::string& path, const std::string& name) {
  auto pack_rules = PackRules(name);
  if (!pack_rules) return lib::Fail(pack_rules.error());
  const PackSource* source = FindSource(name);

  // A personal rules file kept as a link is read, and written, where the link leads.
  const bool personal = IsPersonalRulesPath(path);
  lib::FileText read = ReadRulesFile(path, kPackFileLimit, personal);
  if (read.error && !read.missing()) return lib::Fail(lib::WrapWith("read " + path, read.error));
  std::string linked = personal ? LinkedRulesTarget(path) : std::string();
  const std::string& written = linked.empty() ? path : linked;
  const std::string old_text = read.error ? std::string() : read.text;
  if (lib::Error e = CheckShape(path, old_text)) return lib::Fail(e);
  auto old_config = ParseRules(old_text);
  if (!old_config) return lib::Fail(lib::WrapWith(path, old_config.error()));

  PackAdded result;
  std::vector<std::string_view> items;
  std::vector<Rule> added_rules;
  for (std::size_t i = 0; i < pack_rules->size(); ++i) {
    const Rule& r = (*pack_rules)[i];
    if (std::string by = CoveredBy(old_config->rules, r); !by.empty()) {
      result.skipped[r.id] = by;
      continue;
    }
    result.added.push_back(r.id);
    items.push_back(source->items[i]);
    added_rules.push_back(r);
  }
  if (result.added.empty()) return result;

  auto new_text = Splice(path, old_text, items, added_rules);
  if (!new_text) return lib::Fail(new_text.error());

  // The splice must mean exactly the old file plus the new rules.
  auto check = ParseRules(*new_text);
  bool same = check.has_value() && check->rules.size() == old_config->rules.size() + added_rules.size() &&
              SameExceptions(check->exceptions, old_config->exceptions) &&
              check->allow_values == old_config->allow_values;
  for (std::size_t i = 0; same && i < check->rules.size(); ++i) {
    const Rule& want = i < old_config->rules.size() ? old_config->rules[i] : added_rules[i - old_config->rules.size()];
    same = SameRule(check->rules[i], want);
  }
  if (!same) {
    return lib::Fail(lib::Err(fmt::format(
        "{}: the pack's rules could not be added without changing the file's other content; add them by hand "
        "(tessarin guard rules add shows the packs)",
        path)));
  }

  const std::size_t slash = written.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : written.substr(0, slash);
  if (!dir.empty() && linked.empty()) {
    if (auto made = secretfile::MkdirAllPrivate(dir); !made) return lib::Fail(made.error());
  }
  if (lib::Error e = secretfile::WriteAtomicPrivate(written, *new_text)) return lib::Fail(e);
  return result;
}

}  // namespace guard
