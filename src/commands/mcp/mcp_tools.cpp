// The tool specifications: descriptions, schemas and annotations from the traits, the
// argument checks, and failures as tool results that carry the error envelope.
#include "commands/mcp/mcp_tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/render_error.h"
#include "lib/json_raw.h"
#include "lib/strutil.h"
#include "lib/text.h"

namespace mcpcmd {
using namespace cli;

namespace {

using lib::json::Value;

// The two lists travel with the error into the envelope, where a client can read a likely
// correction and the accepted values.
UsageError ArgError(std::string msg, std::vector<std::string> did_you_mean = {}, std::vector<std::string> valid = {}) {
  UsageError u(std::move(msg));
  u.DidYouMean = std::move(did_you_mean);
  u.ValidValues = std::move(valid);
  return u;
}

// The argument is shown as raw JSON, so a string keeps its quotes: a port sent as "80" is reported
// with them, which tells it from the number 80.
UsageError WrongType(const mcpParam& p, std::string_view want, std::string_view raw) {
  return ArgError(fmt::format("parameter {} must be {}, got {}", lib::Quote(p.Name), want, raw));
}

// A JSON number's value when it is a whole number that an int64 holds: integers as
// written, and whole numbers in another form (8787.0, 1e3) by their value.
std::optional<std::int64_t> WholeNumber(std::string_view raw) {
  // A string, object, array, true or null starts with none of these characters and ends here, so a
  // quoted number is not accepted as one.
  if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) return std::nullopt;
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
  // The whole text must be consumed: for 1e3 the integer parse succeeds but stops at the e with 1,
  // and the double parse below then gives 1000.
  if (ec == std::errc() && end == raw.data() + raw.size()) return i;
  if (raw.find_first_of(".eE") == std::string_view::npos) return std::nullopt;  // an integer too large
  double d = 0;
  auto [dend, dec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  // A fraction such as 8787.5 differs from its truncated value and is refused rather than rounded.
  if (dec != std::errc() || dend != raw.data() + raw.size() || !std::isfinite(d) || std::trunc(d) != d) {
    return std::nullopt;
  }
  // -2^63 <= d < 2^63, both ends exact as doubles.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  // The range check must come first, because converting a double that int64 cannot hold is
  // undefined behaviour.
  return static_cast<std::int64_t>(d);
}

}  // namespace

// A name that was not given and a value of another type both read as empty, so a handler cannot
// tell an omitted string from an empty one.
std::string mcpArgs::String(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

bool mcpArgs::Bool(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Zero stands for not given. For the port that is unambiguous, since its range starts at 1.
std::int64_t mcpArgs::Int(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.is_number_integer() ? it->second.get<std::int64_t>() : 0;
}

mcpParam mcpHostParam() {
  return {.Name = "host",
          .Type = "string",
          .Description = "Host the mock stream binds to. Default: the mock section of .tessarin/config.yaml, else 127.0.0.1."};
}

// The upper limit is 65533 because UDP uses port+2, which then reaches 65535, the highest port
// there is.
mcpParam mcpPortParam() {
  return {.Name = "port",
          .Type = "integer",
          .Description = "WebSocket port of the mock stream; SSE uses port+1 and UDP port+2. Default: the mock section of "
                         ".tessarin/config.yaml, else 8787.",
          .Min = 1,
          .Max = 65533};
}

// A tool that mirrors a command takes the traits of that command's path, and its own Traits field
// is then ignored. Only a tool without a command is described by that field.
cmdTraits mcpToolSpec::traits() const {
  if (Command.empty()) return Traits;
  return traitsOfPath(Command).first;
}

bool mcpToolSpec::safe() const { return safeToRun(traits()); }

// Joins the summary, the side effects drawn from the traits, the tool's own effects text, the
// verdict on unprompted calls and the matching command. With Network and WritesFiles set, the
// middle part reads "Side effects: calls Tessarin's servers, writes files."
std::string mcpToolSpec::description() const {
  const cmdTraits t = traits();
  std::vector<std::string> phrases;
  if (t.RequiresAuth) phrases.emplace_back("needs a signed-in account");
  if (t.Network) phrases.emplace_back("calls Tessarin's servers");
  if (t.WritesFiles) phrases.emplace_back("writes files");
  if (t.Destructive) phrases.emplace_back("deletes or revokes something for good");
  if (t.LongRunning) phrases.emplace_back("keeps running until stopped");
  if (t.Interactive) phrases.emplace_back("needs a person");
  std::string out = lib::Trim(Summary);
  if (!phrases.empty()) {
    out += " Side effects: " + lib::Join(phrases, ", ") + ".";
  } else if (Effects.empty()) {
    out += " Side effects: none, read-only.";
  }
  if (!Effects.empty()) out += " " + Effects;
  out += safe() ? " Safe to call unprompted." : " Not safe to call unprompted: call it when the user asked for it or agreed.";
  if (!Command.empty()) out += " CLI: tessarin " + Command + ".";
  return out;
}

lib::json::Map mcpToolSpec::annotations() const {
  // The prefix is nine characters long, so tessarin_mock_start becomes "mock start".
  std::string title = Name.starts_with("tessarin_") ? Name.substr(9) : Name;
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  const cmdTraits t = traits();
  // Being safe to call is not enough for the read-only hint: a tool marked ChangesState may be
  // called unprompted and still is not read-only.
  return {{"title", title},
          {"readOnlyHint", safe() && !ChangesState},
          {"destructiveHint", t.Destructive},
          {"openWorldHint", t.Network}};
}

Value mcpToolSpec::inputSchema() const {
  Value props = Value::object();
  Value required = Value::array();
  for (const mcpParam& p : Params) {
    Value prop = Value::object();
    prop["type"] = p.Type;
    prop["description"] = p.Description;
    if (!p.Enum.empty()) prop["enum"] = p.Enum;
    // A Max of zero means that no range applies, and Min is then left out as well. checkParam uses
    // the same test, so the published limits are the enforced ones.
    if (p.Type == "integer" && p.Max > 0) {
      prop["minimum"] = p.Min;
      prop["maximum"] = p.Max;
    }
    props[p.Name] = std::move(prop);
    if (p.Required) required.push_back(p.Name);
  }
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Tells clients in advance what checkArgs enforces: a name outside Params is refused.
  schema["additionalProperties"] = false;
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::vector<std::string> mcpToolSpec::paramNames() const {
  std::vector<std::string> names;
  for (const mcpParam& p : Params) names.push_back(p.Name);
  // Sorted so that the names offered in errors do not depend on the order of declaration.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns one argument's raw JSON into a typed value, or into an error that quotes the text as it
// was sent. Numbers come out as int64 even when written as 8787.0, which is what mcpArgs::Int
// looks for.
lib::Result<Value> checkParam(const mcpParam& p, std::string_view raw) {
  if (p.Type == "string") {
    if (!raw.starts_with('"')) return lib::Fail(WrongType(p, "a string", raw));
    auto v = lib::json::Parse(raw);
    if (!v || !v->is_string()) return lib::Fail(WrongType(p, "a string", raw));
    const std::string& s = v->get_ref<const std::string&>();
    // The match is exact, including case; a near miss is refused with the closest names and the
    // full list.
    if (!p.Enum.empty() && std::find(p.Enum.begin(), p.Enum.end(), s) == p.Enum.end()) {
      return lib::Fail(ArgError(fmt::format("{} is not a valid {}", lib::Quote(s), p.Name),
                                lib::ClosestNames(s, p.Enum), p.Enum));
    }
    return v;
  }
  if (p.Type == "boolean") {
    if (raw == "true") return Value(true);
    if (raw == "false") return Value(false);
    return lib::Fail(WrongType(p, "true or false", raw));
  }
  if (p.Type == "integer") {
    std::optional<std::int64_t> n = WholeNumber(raw);
    if (!n) return lib::Fail(WrongType(p, "an integer", raw));
    if (p.Max > 0 && (*n < p.Min || *n > p.Max)) {
      return lib::Fail(
          ArgError(fmt::format("parameter {} must be between {} and {}, got {}", lib::Quote(p.Name), p.Min, p.Max, raw)));
    }
    return Value(*n);
  }
  auto v = lib::json::Parse(raw);
  if (!v) return Value(nullptr);
  return v;
}

// Stops at the first bad argument in key order, so a call with a wrong host and a wrong port
// reports the host. Required parameters that are absent are not reported here; they read as empty
// or zero through mcpArgs, and the handler has to answer for them.
lib::Result<mcpArgs> mcpToolSpec::checkArgs(std::string_view raw) const {
  mcpArgs args;
  raw = lib::TrimSpace(raw);
  if (raw.empty() || raw == "null") return args;
  if (!raw.starts_with('{')) {
    return lib::Fail(ArgError(Name + " takes its arguments as a JSON object", {}, paramNames()));
  }
  // As a map of raw values: keys in ascending order, a repeated key's last value.
  std::map<std::string, std::string_view> given;
  for (const lib::json::RawMember& m : lib::json::ObjectMembers(raw)) given[m.key] = m.value;
  for (const auto& [key, value] : given) {
    auto p = std::find_if(Params.begin(), Params.end(), [&](const mcpParam& x) { return x.Name == key; });
    if (p == Params.end()) {
      if (Params.empty()) return lib::Fail(ArgError(fmt::format("{} takes no parameters, got {}", Name, lib::Quote(key))));
      std::vector<std::string> names = paramNames();
      return lib::Fail(ArgError(fmt::format("unknown parameter {} for {}", lib::Quote(key), Name),
                                lib::ClosestNames(key, names), names));
    }
    // A null counts as not given, whatever the type. The name was checked before, so an unknown
    // parameter is refused even when it is null.
    if (value == "null") continue;
    auto v = checkParam(*p, value);
    if (!v) return lib::Fail(v.error());
    args.Set(key, std::move(*v));
  }
  return args;
}

mcp::Tool mcpToolSpec::tool() const {
  mcp::Tool t{.name = Name, .description = description(), .input_schema = inputSchema(), .annotations = annotations()};
  // The handler holds its own copy of the spec, because registerMCPTools builds the tools from a
  // temporary list that is gone when the calls arrive.
  t.handler = [spec = *this](std::stop_token stop, std::string_view raw) -> lib::Result<std::string> {
    auto args = spec.checkArgs(raw);
    if (!args) return lib::Fail(mcpToolError(args.error()));
    if (!spec.Handler) return lib::Fail(mcpToolError(lib::Err(spec.Name + " has no handler")));
    // A handler's own error is returned as it is, so the handler must have put it into an envelope
    // itself.
    return spec.Handler(stop, *args);
  };
  return t;
}

// The envelope's JSON becomes the message of a new error, which is how a failed call carries a
// code and a hint. If it cannot be written, the first error is returned unwrapped.
lib::Error mcpToolError(const lib::Error& err) {
  auto text = lib::json::Write(errorEnvelope(err), lib::json::kIndented);
  if (!text) return err;
  return lib::Err(*text);
}

// Like mcpToolError, but with the status record included; if that cannot be written, the plain
// envelope is used.
lib::Error mcpStatusError(const Value& status, const lib::Error& err) {
  auto text = lib::json::Write(statusWithError(status, err), lib::json::kIndented);
  if (!text) return mcpToolError(err);
  return lib::Err(*text);
}

lib::Result<std::string> mcpAnswer(const Value& record) { return lib::json::Write(record, lib::json::kIndented); }

std::vector<mcpToolSpec> mcpToolSpecs(const std::shared_ptr<mcpSession>& session) {
  std::vector<mcpToolSpec> all = mcpProjectTools(session);
  auto append = [&all](std::vector<mcpToolSpec> part) {
    for (mcpToolSpec& s : part) all.push_back(std::move(s));
  };
  append(mcpMockTools(session));
  append(mcpAccountTools());
  return all;
}

// The tools are built around one session, which is returned so that the caller can close it when
// the server ends, as mcp serve does.
std::shared_ptr<mcpSession> registerMCPTools(mcp::Server& server, mcpMockRun run) {
  auto session = std::make_shared<mcpSession>(std::move(run));
  for (const mcpToolSpec& spec : mcpToolSpecs(session)) server.Add(spec.tool());
  return session;
}

}  // namespace mcpcmd
