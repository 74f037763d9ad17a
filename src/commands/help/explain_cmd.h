// tessarin explain [topic]: short plain-language primers on the platform's concepts, and
// renderDoc, the way commands print a document of blocks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "lib/cmd.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "cli/docs_util.h"

namespace helpcmd {

struct explainTopic {
  std::string Title;
  std::string Summary;
  std::string Body;  // paragraphs split by blank lines; lines indented by two spaces are code
  std::vector<std::string> Examples;
  std::vector<std::string> Related;
};

struct explainIndexEntry {
  std::string topic;
  std::string summary;
};

// The primers by key; iteration is in key order.
const std::map<std::string, explainTopic>& explainTopics();
// The topic of a key after trimming and lower-casing; nullopt when there is none.
std::optional<std::string> normaliseTopic(std::string_view given);
const explainTopic* findExplainTopic(std::string_view key);

std::unique_ptr<lib::cmd::Command> newExplainCmd();
lib::Error runExplain(lib::cmd::Command& c, const lib::cmd::Args& args);

lib::Error listExplainTopics();
lib::Error renderExplainTopic(const explainTopic& topic, lib::cmd::Command* root);

std::vector<explainIndexEntry> buildExplainIndexJSON();
lib::json::Value explainJSON(const std::string& key, const explainTopic& topic);
lib::json::Value explainIndexJSON();
// The coded not-found error for a normalised topic that has no primer.
cli::CLIError suggestExplainTopic(const std::string& topic);
std::vector<std::string> closestExplainTopics(const std::string& topic);

ui::Doc explainDoc(const explainTopic& topic, lib::cmd::Command* root);
ui::Doc explainIndexDoc();
// The body's prose and code blocks; mentions of commands that exist under root are
// marked as code. A null root marks nothing.
std::vector<ui::Block> explainBody(std::string_view body, lib::cmd::Command* root);
// The mentions of commands in one joined prose text, marked with backticks.
std::string markCommandMentions(const std::string& text, lib::cmd::Command* root);
std::vector<ui::Example> explainExamples(const explainTopic& topic);
// The direct subcommand with that name or alias, or null.
lib::cmd::Command* findSub(lib::cmd::Command& c, std::string_view word);

}  // namespace helpcmd
