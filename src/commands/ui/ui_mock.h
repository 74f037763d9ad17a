// The mock stream's glue for the full-screen interface: the scenario list, one
// scenario's card and a stream started without printing anything.
#pragma once

#include <string>
#include <vector>

#include "mockstream/mockstream.h"
#include "tui/deps.h"

namespace uicmd {

// One entry per scenario name (a file of the scenario folder replaces a built-in of the
// same name), sorted by name in byte order.
lib::Result<std::vector<tui::ScenarioInfo>> tuiListScenarios();
// The card of one scenario: its facts as a document and its describe record as JSON;
// an unknown name or a failed load gives the error card.
tui::ActionResult tuiDescribeScenario(const std::string& name);
// Runs one mock stream until `stop` ends it or the stream ends; `ready` gets the
// stream's addresses and live handle once its listeners are up.
lib::Error tuiStartMock(tui::Ctx stop, const tui::MockStartOpts& o, const std::function<void(const tui::MockInfo&)>& ready);

// The client snippets of the connect screen for the stream at `ws_url`, one line per
// entry of Code.
std::vector<tui::Snippet> tuiConnectSnippets(const std::string& ws_url);

// The options of the run, copied one to one (the run fills in its own defaults).
mockstream::Options mockRunOptions(const tui::MockStartOpts& o);

}  // namespace uicmd
