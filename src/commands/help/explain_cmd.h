// tessarin explain [topic]: short plain-language primers on the platform's concepts, and
// renderDoc, the way commands print a document of blocks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/explain_topics.h"
#include "lib/cmd.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "ui/docs_util.h"

namespace helpcmd {

std::unique_ptr<lib::cmd::Command> newExplainCmd();
lib::Error runExplain(lib::cmd::Command& c, const lib::cmd::Args& args);

lib::Error listExplainTopics();
lib::Error renderExplainTopic(const cli::explainTopic& topic, lib::cmd::Command* root);

ui::Doc explainDoc(const cli::explainTopic& topic, lib::cmd::Command* root);
ui::Doc explainIndexDoc();
// The body's prose and code blocks; mentions of commands that exist under root are
// marked as code. A null root marks nothing.
std::vector<ui::Block> explainBody(std::string_view body, lib::cmd::Command* root);
// The mentions of commands in one joined prose text, marked with backticks.
std::string markCommandMentions(const std::string& text, lib::cmd::Command* root);
std::vector<ui::Example> explainExamples(const cli::explainTopic& topic);
// The direct subcommand with that name or alias, or null.
lib::cmd::Command* findSub(lib::cmd::Command& c, std::string_view word);

}  // namespace helpcmd
