// The platform's list answers (organisations, projects, API keys) as the full-screen
// interface shows them: rows with a few columns, a title and subtitle, and labelled
// detail rows; and as the tables that `org list`, `project list` and `api-key list`
// print in text output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "ui/blocks.h"
#include "ui/table.h"

namespace platform {

struct ListRow {
  std::vector<std::string> Cells{};
  std::string ID{}, Title{}, Sub{};
  std::vector<ui::Row> Fields{};
};

struct ListData {
  std::string Noun{}, Title{}, Org{};
  std::vector<ui::Column> Columns{};
  std::vector<ListRow> Rows{};
  std::string Empty{};
};

struct keyStat {
  int active = 0;
  int total = 0;
};

std::optional<ListData> orgsList(std::string_view body);
std::optional<ListData> projectsList(std::string_view body, const std::optional<std::map<std::string, keyStat>>& counts);
std::optional<ListData> apiKeysList(std::string_view body);
std::optional<std::map<std::string, keyStat>> keyStats(std::string_view body);

// "unlimited" below zero, "1 member", "up to 25 members", "up to 1,000".
std::string limitText(std::int64_t n, std::string_view unit);
// "PRO_PLUS" -> "pro plus".
std::string planText(std::string_view s);
std::vector<ui::Row> dropEmpty(std::vector<ui::Row> rows);
// "2026-03-01T10:00:00Z" -> "2026-03-01"; other texts trimmed.
std::string datePart(std::string_view s);
// "ORG_ADMIN" -> "admin".
std::string prettyRole(std::string_view s);

// The table document of a list command's answer; nullopt for another command or an
// answer that is no list.
std::optional<ui::Doc> platformTableDoc(std::string_view command_path, std::string_view body);
// The resource commands' text renderer: the three list tables through the UI (nothing
// under --quiet); other commands and answers are not handled.
std::pair<bool, lib::Error> renderPlatformText(lib::cmd::Command& c, std::string_view body);

}  // namespace platform
