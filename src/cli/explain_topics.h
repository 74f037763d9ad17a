// The primers of `tessarin explain`: the topics table, the topic index, the JSON forms
// and the not-found error. The explain command, the MCP explain tool and the
// full-screen interface's explain screen share them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "lib/json.h"

namespace cli {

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

std::vector<explainIndexEntry> buildExplainIndexJSON();
lib::json::Value explainJSON(const std::string& key, const explainTopic& topic);
lib::json::Value explainIndexJSON();
// The coded not-found error for a normalised topic that has no primer.
CLIError suggestExplainTopic(const std::string& topic);
std::vector<std::string> closestExplainTopics(const std::string& topic);

}  // namespace cli
