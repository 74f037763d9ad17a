// Secrets and personal data about to leave the machine, as actions the rules judge.
//
// The detectors' findings in one text (a prompt, or one string argument of an MCP call)
// become "data.secret" and "data.personal" actions, one per finding kind, each finding
// with a location a person can find again: characters are counted as Unicode code
// points, so a prompt's "characters 17–36" is where the editor puts the cursor. The
// configuration's allow values let chosen values pass, and other stores (the seen
// store of MCP results) drop findings through the same filter.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "guard/finding.h"
#include "guard/guard.h"
#include "guard/rules.h"
#include "lib/json.h"

namespace guard {

using Fields = std::map<std::string, std::string>;

// The detectors this package runs over a text. Scan by default; tests put a table in
// its place.
using ScanFunc = std::function<std::vector<Finding>(std::string_view)>;
ScanFunc& Scanner();
class ScopedScanner {
 public:
  explicit ScopedScanner(ScanFunc f);
  ~ScopedScanner();
  ScopedScanner(const ScopedScanner&) = delete;
  ScopedScanner& operator=(const ScopedScanner&) = delete;

 private:
  ScanFunc saved_;
};

// The label a message uses for a finding kind ("AWS access key ID"); the kind itself
// when it has none.
std::string FindingLabel(std::string_view kind);

// One location per finding (findings in ascending Start order, as Scan gives them):
// "characters %d–%d", counted from 1 and inclusive, after "<prefix>, " when prefix is
// not empty. A byte that does not begin valid UTF-8 counts as one character.
std::vector<Located> Locate(std::string_view text, const std::vector<Finding>& findings, std::string_view prefix);

// One data action per finding kind, kinds in ascending byte order, each with the base
// fields and "kind", "count" and "at".
std::vector<Action> DataActions(const std::vector<Located>& found, const Fields& base);
// The first three locations joined by "; ", then "and N more".
std::string AtText(const std::vector<Located>& group);
bool IsDataAction(const Action& a);

// Whether an allow value lets the finding's value pass.
bool GlobMatch(std::string_view pattern, std::string_view value);
bool AllowValue(const Config& c, const Finding& f);
// The actions without the findings the allow values permit; a data action left with
// none disappears.
std::vector<Action> ApplyAllow(const Config& c, std::vector<Action> actions);

// The actions without the findings for which drop holds; each data action is rebuilt
// from what remains (fresh "count" and "at") or dropped when nothing does. Other
// actions pass unchanged and in order.
using DropFunc = std::function<bool(const Action&, const Located&)>;
std::vector<Action> FilterFound(std::vector<Action> actions, const DropFunc& drop);

// Every string of a decoded JSON value with its path: object members in ascending byte
// order of their keys ("a.b"), array elements in order ("a[0]"). Keys, numbers,
// booleans and nulls are not visited. Nesting is bounded by the JSON reader's depth.
using StringVisit = std::function<void(const std::string& path, const std::string& value)>;
void WalkStrings(const lib::json::Value& v, const std::string& path, const StringVisit& visit);

// The data actions of an MCP call's arguments; base holds the call's "server" and
// "tool". Each string argument is scanned once.
std::vector<Action> MCPDataActions(const lib::json::Value& arguments, const Fields& base);

// Document services hand out random-looking ids that are not secrets.
bool IsDocumentIDArg(std::string_view server, std::string_view path, std::string_view value);
bool IsDocumentServer(std::string_view server);
std::string Squash(std::string_view name);
std::vector<Finding> DropKind(std::vector<Finding> findings, std::string_view kind);

}  // namespace guard
