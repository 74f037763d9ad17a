// The flow metadata (flags, defaults, help, advanced marks) and the equivalent command
// line that a form shows and copies.
#include <algorithm>
#include <string>

#include "lib/text.h"
#include "localserver/defaults.h"
#include "tui/form.h"

namespace tui {

namespace {

// Invert keeps its default here; an entry that needs it sets it afterwards. An empty def means no
// value is treated as the default, so Command writes out any value that is not blank.
fieldMeta meta(std::string flag, std::string def, bool adv, std::string help) {
  fieldMeta f;
  f.Flag = std::move(flag);
  f.Default = std::move(def);
  f.Advanced = adv;
  f.Help = std::move(help);
  return f;
}

// Names the bare bool at the call sites. A row marked with it stays hidden until the More options
// row is opened.
constexpr bool kAdv = true;

// The outer key names a flow and the inner key is matched against formField::Key in applySpec, so
// renaming either one without its counterpart silently drops the flag and help from the row.
// Command leaves out a value equal to Default, so each default has to agree with what the command
// line tool assumes when the flag is missing.
std::map<std::string, formSpec> buildSpecs() {
  std::map<std::string, formSpec> t;
  // Shared by the mock and record flows so that their help stays the same.
  const std::string vendorHelp = "Which wearable's payload format to imitate.";
  const std::string rateHelp = "How often the generator ticks, like 50hz or 20ms.";
  t["mock"] = {"Start streaming",
               "tessarin mock start",
               {
                   {"duration", meta("--duration", "", false,
                                     "How long to stream, like 30s or 5m. Leave empty to stream until you stop it.")},
                   {"web", meta("--web", "", false, "Open a browser dashboard that charts the stream.")},
                   {"port", meta("--port", "8787", false,
                                 "WebSocket port your app connects to. SSE and UDP use the next two ports.")},
                   {"vendor", meta("--vendor", "whoop", kAdv, vendorHelp)},
                   {"rate", meta("--rate", "50hz", kAdv, rateHelp)},
                   {"host", meta("--host", "127.0.0.1", kAdv,
                                 "Address to listen on. Use 0.0.0.0 to reach it from a phone on your network.")},
                   {"webport", meta("--web-port", "8790", kAdv, "Port for the browser dashboard.")},
                   {"seed", meta("--seed", "", kAdv, "Fix the random seed to get the same stream every run.")},
                   {"out", meta("--out", "", kAdv, "Also record the stream to this file for replay.")},
               }};
  t["record"] = {"Record to a file",
                 "tessarin mock record",
                 {
                     {"out", meta("--out", "", false, "File to write. Replay it later with Mock data → Replay.")},
                     {"duration", meta("--duration", "", false,
                                       "How much data to generate, like 5m. Recording runs faster than real time.")},
                     {"vendor", meta("--vendor", "whoop", kAdv, vendorHelp)},
                     {"rate", meta("--rate", "50hz", kAdv, rateHelp)},
                     {"seed", meta("--seed", "", kAdv, "Fix the random seed to get the same recording every run.")},
                 }};
  t["replay"] = {"Replay a recording",
                 "tessarin mock replay",
                 {
                     {"in", meta("--in", "", false, "A file made by Record or by mock start --out.")},
                     {"speed", meta("--speed", "1", false, "Playback speed: 2 plays twice as fast, 0.5 half as fast.")},
                     {"loop", meta("--loop", "", false, "Start again from the beginning when the recording ends.")},
                     {"host", meta("--host", "127.0.0.1", kAdv, "Address to listen on.")},
                     {"port", meta("--port", "8787", kAdv, "WebSocket port your app connects to.")},
                 }};
  // The domain, key and secret defaults come from the local server's own constants, so a change
  // there also changes which values Command leaves out.
  t["local"] = {
      "Start local platform",
      "tessarin local",
      {
          {"port", meta("--port", "8083", false, "Port your app calls instead of the Tessarin platform.")},
          {"web", meta("--web", "", false, "Open the local dashboard to watch what your app sends.")},
          {"https", meta("--https", "", false,
                         "Serve HTTPS on a local domain. Asks for your password once to trust the certificate.")},
          {"host", meta("--host", "127.0.0.1", kAdv, "Address to listen on.")},
          {"webport", meta("--web-port", "8790", kAdv, "Port for the local dashboard.")},
          {"httpsport", meta("--https-port", "8443", kAdv, "Port for HTTPS.")},
          {"domain", meta("--domain", std::string(localserver::kDefaultDomain), kAdv, "Local domain for HTTPS.")},
          {"apikey", meta("--api-key", std::string(localserver::kDevAPIKey), kAdv,
                          "API key the local platform accepts. Your app sends it in X-API-Key.")},
          {"hmac", meta("--hmac-secret", std::string(localserver::kDevHMACSecret), kAdv, "Secret for signed requests.")},
          {"datadir", meta("--data-dir", "", kAdv, "Where the local platform keeps its data.")},
      }};
  t["receiver"] = {
      "Start receiver",
      "tessarin receiver",
      {
          {"port", meta("--port", "8787", false, "Port the Tessarin Vaela app or your sender posts exports to.")},
          {"out", meta("--out", "", false, "Folder to write each export to. Leave empty to only count them.")},
          {"format", meta("--output-format", "json", kAdv,
                          "json writes one file per export; ndjson appends them to one stream.")},
          {"host", meta("--host", "0.0.0.0", kAdv, "Address to listen on. 0.0.0.0 accepts exports from your network.")},
          {"token", meta("--token", "", kAdv, "Require senders to present this bearer token.")},
          {"gzip", meta("--gzip", "", kAdv, "Accept gzip-compressed exports.")},
      }};
  // The project row maps to --project-dir here and in sync, but to --project in the runtime flows.
  // The same row key can therefore stand for different flags, and entries cannot be swapped
  // between flows by key.
  t["install"] = {
      "Install",
      "tessarin install",
      {
          {"channel", meta("--channel", "latest", false,
                           "latest gets new builds first; stable gets them after they settle.")},
          {"version", meta("--version", "", false, "Pin an exact version. Leave empty for the newest on the channel.")},
          {"platform", meta("--platform", "", false,
                            "Which platforms to install for. Detected from your app project when empty.")},
          {"variant", meta("--variant", "", false, "A build variant your plan includes, like edge.")},
          {"project", meta("--project-dir", ".", kAdv, "App project to install into.")},
          {"cache", meta("--cache-dir", "", kAdv, "Where downloads are cached between projects.")},
      }};
  t["sync"] = {"Sync",
               "tessarin sync",
               {{"project", meta("--project-dir", ".", false, "App project whose tessarin.lock to install.")}}};
  t["usage"] = {
      "Usage & plan",
      "tessarin usage",
      {
          {"period", meta("--period", "", false, "A billing period like 2026-09. Leave empty for the current one.")},
          {"org", meta("--org", "", false, "Another organization's usage. Defaults to the org you signed in with.")},
      }};
  // The row asks whether to open the browser, but the flag says not to. Invert makes Command write
  // --no-browser when the toggle is off and nothing when it is on.
  fieldMeta browser = meta("--no-browser", "", false, "Open the sign-in page for you. Turn off to copy the link yourself.");
  browser.Invert = true;
  t["login"] = {"Sign in", "tessarin login", {{"browser", browser}}};
  t["logout"] = {"Sign out",
                 "tessarin logout",
                 {{"revoke", meta("--revoke", "", false,
                                  "Also revoke the tokens on the server, not just on this machine.")}}};
  t["cleanup"] = {"Clean up HTTPS",
                  "tessarin local cleanup",
                  {{"certs", meta("--remove-certs", "", false, "Also delete the local certificate authority.")}}};
  t["runtime-install"] = {"Install a local runtime build",
                          "tessarin runtime install",
                          {
                              {"from", meta("--from", "", false, "Folder with the runtime you built.")},
                              {"project", meta("--project", ".", false, "App project to vendor it into.")},
                          }};
  t["runtime-upgrade"] = {
      "Upgrade runtime",
      "tessarin runtime upgrade",
      {
          {"project", meta("--project", ".", false, "App project whose tessarin.lock to move forward.")},
          {"platform", meta("--platform", "", kAdv, "Which platforms to resolve. Detected when empty.")},
      }};
  // The section forms' entries come after the flows'.
  addSectionSpecs(t);
  return t;
}

}  // namespace

// The table is built on the first call and kept for the rest of the program, so callers may hold
// on to the reference and to pointers into it.
const std::map<std::string, formSpec>& formSpecs() {
  static const std::map<std::string, formSpec> table = buildSpecs();
  return table;
}

// Joins a flow's entry to the rows already in the form, so the rows must be added first. If any of
// them is advanced, it inserts one More options row before the first button and then repairs the
// cursor.
void form::applySpec(const std::string& key) {
  // A repeat call with the same key must do nothing: it would insert a second More row and
  // overwrite a title changed since.
  if (kind == key) return;
  // Stored before the lookup, so an unknown key is remembered too. Such a form keeps its title and
  // command, and no row gets metadata.
  kind = key;
  const auto& table = formSpecs();
  auto it = table.find(key);
  if (it == table.end()) return;
  const formSpec& spec = it->second;
  if (!spec.Title.empty()) title = spec.Title;
  command = spec.Command;
  std::vector<std::string> hidden;
  int firstButton = -1;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    formField& f = fields[static_cast<std::size_t>(i)];
    // Entries without a matching row are ignored, and rows without an entry keep their own Meta.
    // Only advanced rows that are really in this form reach the hint.
    if (auto m = spec.Fields.find(f.Key); m != spec.Fields.end()) {
      f.Meta = m->second;
      if (f.Meta.Advanced) hidden.push_back(lib::ToLower(f.Label));
    }
    if (firstButton < 0 && (f.Kind == kSubmitButton || f.Kind == kBackButton)) firstButton = i;
  }
  // Without an advanced row there is nothing to reveal, so neither the rows nor the cursor change.
  if (hidden.empty()) return;
  // A form without buttons gets the More row at the end.
  const int at = firstButton < 0 ? static_cast<int>(fields.size()) : firstButton;
  formField more;
  more.Key = "__more";
  more.Label = "More options";
  more.Kind = kMoreRow;
  // Joins the lowered labels in row order, for example "web port · seed".
  for (std::size_t i = 0; i < hidden.size(); ++i) more.Hint += (i ? " · " : "") + hidden[i];
  fields.insert(fields.begin() + at, std::move(more));
  // The insertion moved every row from this index on down by one. A cursor on a button at index 3
  // becomes 4 and so stays on that button.
  if (cursor >= at) ++cursor;
  // The cursor may sit on a row that has just become hidden, or outside the list. Past the end it
  // is reset to -1, so that the forward step starts from the top; on a hidden row the step goes on
  // from there to the next visible one.
  if (cursor < 0 || cursor >= static_cast<int>(fields.size()) || !visible(cursor)) {
    if (cursor >= static_cast<int>(fields.size())) cursor = -1;
    moveCursor(+1);
  }
}

// Gives back one shell word: plain text unchanged, anything else in single quotes. An empty string
// becomes '' because it would otherwise vanish from the line.
std::string shellQuote(std::string_view s) {
  if (s.empty()) return "''";
  // Characters such as = and , are absent because they need no quoting inside an argument, so
  // "a=b,c" stays bare.
  static constexpr std::string_view special = " \t\"'$`\\|&;<>()*?[]#~!{}";
  bool plain = true;
  // The bytes must be unsigned for the control character test. With a signed char, the bytes of
  // "é" would be negative, count as below 0x20 and force quotes.
  for (unsigned char c : s) {
    // A control character (a line feed above all) would end the pasted line early.
    if (special.find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 || c == 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Builds the line from the flow's command, then the caller's args, then the flags in row order. A
// form without a command gives an empty string, whatever the args are.
std::string form::Command(const std::vector<std::string>& args, bool display) const {
  if (command.empty()) return {};
  // Goes in unquoted because it holds several words, like "tessarin mock start"; quoting would
  // turn them into one.
  std::vector<std::string> words = {command};
  // Empty args are dropped, not written as '', so a caller cannot pass an empty value this way.
  for (const auto& a : args)
    if (!a.empty()) words.push_back(shellQuote(a));
  for (const auto& f : fields) {
    // Skips buttons, the More row and rows the flow has no entry for.
    if (f.Meta.Flag.empty()) continue;
    if (f.Kind == kChoiceField || f.Kind == kTextField) {
      // The trimmed text is used for both the test and the output: " 9000 " is written as 9000,
      // and a value of blanks counts as not set.
      std::string v(lib::TrimSpace(f.Value));
      // Compares text, not numbers, so "08787" is written out even though the default is "8787".
      if (v.empty() || v == f.Meta.Default) continue;
      words.push_back(f.Meta.Flag);
      // With display false a secret appears in full, so that the copied command works; text meant
      // for the screen needs display true. The mask counts the bytes of the untrimmed value.
      words.push_back(display && f.Secret ? formMask(f.Value) : shellQuote(v));
    } else if (f.Kind == kToggleField) {
      // A normal toggle writes its flag when on and an inverted one when off. With Invert true and
      // Bool false the two differ, so --no-browser is written.
      if (f.Bool != f.Meta.Invert) words.push_back(f.Meta.Flag);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

}  // namespace tui
