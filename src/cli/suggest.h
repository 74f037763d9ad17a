// "Did you mean" suggestions and the rewriting of the parser's argument errors.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"

namespace cli {

void installSuggestions(lib::cmd::Command& root);
lib::Error unknownCommand(lib::cmd::Command& root, const lib::cmd::Args& args);
lib::Error unknownCommandError(lib::cmd::Command& c, const std::string& word);
// (positional words, every flag recognised).
std::pair<lib::cmd::Args, bool> positionalArgs(lib::cmd::Command* c, const lib::cmd::Args& args);
lib::Error flagUsageError(lib::cmd::Command& c, lib::Error err);
lib::Error explainArgCountError(lib::cmd::Command* c, lib::Error err);
std::vector<std::string> useArgs(lib::cmd::Command& c);
lib::Error explainRemovedFlag(lib::Error err);

// A command's builder of the error for a missing positional word, by full path.
using MissingArgFn = std::function<lib::Error()>;
void registerMissingArg(const std::string& path, MissingArgFn fn);

}  // namespace cli
