// Helpers the section glue files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "tui/deps.h"

namespace uicmd {

// The text as plain text (lib::PlainText: controls, whole escape sequences and bidi
// controls removed), so a card never shows a sequence that a file or a server sent.
std::string sectionClean(std::string_view s);
// Two-space-indented JSON; "" for a null value.
std::string sectionJSON(const lib::json::Value& v);
// The home folder into home; false with the error card under title (empty log) in card.
bool sectionHome(const std::string& title, std::string& home, tui::ActionResult& card);
// One rendered line without control bytes and escape sequences, but for the program's
// own keyed styles a painter writes (lib::KeyedText).
std::string sectionCleanLine(std::string_view s);
// The blocks as a document whose lines are cleaned as they are drawn.
ui::Doc sectionDoc(std::vector<ui::Block> blocks);
// The card of a service the tree did not hand over.
tui::ActionResult sectionUnavailable(const std::string& title);

}  // namespace uicmd
