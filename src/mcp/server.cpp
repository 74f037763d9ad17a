/*
 * Turns each input line into at most one JSON-RPC reply line. Run reads lines and passes them to
 * Handle, which repairs bad UTF-8 and catches exceptions around Dispatch, where the method is
 * chosen and the reply written. The request is read twice: parsed into values for its method and
 * tool name, and scanned as raw text for the id and the arguments, whose spelling must survive.
 * Tools are to be added before Run, since the encoded tools/list answer is cached in the server
 * and nothing here takes a lock.
 */
#include "mcp/server.h"

#include <exception>
#include <new>
#include <optional>

#include "lib/queue.h"
#include "lib/text.h"
#include "lib/json_raw.h"

namespace mcp {

namespace {

using lib::json::Value;
using lib::json::CompactRaw;
using lib::json::FindMember;
using lib::json::ObjectMembers;
using lib::json::RawMember;

// Results are written compact, with "<", ">" and "&" escaped as the wire answers of the
// other local servers are, and every object's keys in ascending order.
constexpr lib::json::WriteOptions kReplyJSON{.indent = 0, .escape_html = true, .sort_keys = true};

// Sent when a result cannot be encoded; it is a fixed text so that it needs no encoding itself,
// and it carries no id.
constexpr std::string_view kMarshalErrorLine =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"marshal error"}})"
    "\n";

enum : int {
  kParseError = -32700,
  kInvalidParams = -32602,
  kMethodNotFound = -32601,
  kInternalError = -32603,
};

void WriteLine(lib::Writer& out, const std::string& line) { (void)out.Write(line); }

void WriteResult(lib::Writer& out, const std::string& id, const Value& result) {
  // The id is already JSON text and is pasted in as it stands; quoting it again would turn 7 into
  // "7".
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id;
  line += R"(,"result":)";
  // The reply is built whole before it is written, so an encoding failure drops the partial line
  // instead of sending half of it.
  if (lib::json::Append(line, result, kReplyJSON)) {
    WriteLine(out, std::string(kMarshalErrorLine));
    return;
  }
  line += "}\n";
  WriteLine(out, line);
}

// An error reply; nothing for a request without an id.
void WriteError(lib::Writer& out, const std::optional<std::string>& id, int code, std::string_view message) {
  if (!id) return;
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += *id;
  line += R"(,"error":{"code":)";
  line += std::to_string(code);
  line += R"(,"message":)";
  lib::json::AppendString(line, message, /*escape_html=*/true);
  line += "}}\n";
  WriteLine(out, line);
}

Value TextContent(const std::string& text) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = text;
  Value content = Value::array();
  content.push_back(std::move(item));
  return content;
}

// The decoder's message for an input that holds no value at all.
std::string EmptyInputMessage() {
  auto v = lib::json::Parse("");
  return v ? std::string("unexpected end of JSON input") : v.error().Message();
}

}  // namespace

Server::Server(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

bool Server::Add(Tool tool) {
  // A new tool makes the cached tools/list answer stale; an empty cache means it is encoded again
  // on the next request.
  tools_list_.clear();
  // The key is copied first because tool is moved from in the same call.
  std::string key = tool.name;
  return tools_.emplace(std::move(key), std::move(tool)).second;
}

std::vector<const Tool*> Server::Tools() const {
  std::vector<const Tool*> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(&tool);
  return out;
}

lib::Error Server::Run(std::stop_token stop, const ReadFn& in, lib::Writer& out) {
  LineReader lines(in);
  for (;;) {
    auto line = lines.Next();
    if (!line) return line.error();
    // The end of the input is checked before the stop token, so a finished input counts as success
    // even after a stop.
    if (!*line) return {};
    if (stop.stop_requested()) return lib::Cancelled();
    if ((*line)->empty()) continue;
    Handle(stop, **line, out);
  }
}

void Server::Handle(std::stop_token stop, std::string_view line, lib::Writer& out) {
  // Echoed ids and texts are valid UTF-8: a byte that is not is read as U+FFFD, as the
  // JSON reader reads it.
  std::string repaired;
  if (!lib::ValidUTF8(line)) {
    repaired = lib::ToValidUTF8(line);
    // From here line views repaired, which is declared outside the if so that it lives through
    // Dispatch and the exception path below.
    line = repaired;
  }
  try {
    Dispatch(stop, line, out);
  } catch (const std::exception& e) {
    // A library's exception (memory above all) fails this request, not the server.
    std::optional<std::string> id;
    // Building the error reply may throw too; then the request goes unanswered, but the loop in
    // Run carries on.
    try {
      const std::vector<RawMember> members = ObjectMembers(line);
      if (const RawMember* m = FindMember(members, "id")) id = CompactRaw(m->value);
      WriteError(out, id, kInternalError, std::string("internal error: ") + e.what());
    } catch (...) {
    }
  }
}

void Server::Dispatch(std::stop_token stop, std::string_view text, lib::Writer& out) {
  static const std::optional<std::string> kNullID = std::string("null");
  auto parsed = lib::json::Parse(text, {.keep_number_text = true});
  if (!parsed) {
    WriteError(out, kNullID, kParseError, "parse error: " + parsed.error().Message());
    return;
  }
  const Value& request = *parsed;
  std::string jsonrpc, method;
  Value params;
  // All three reads happen before the loop starts, and the first error in this order is the one
  // reported, with a null id even if the id was readable.
  for (lib::Error err : {lib::json::Read(request, "jsonrpc", jsonrpc), lib::json::Read(request, "method", method),
                         lib::json::Read(request, "params", params)}) {
    if (err) {
      WriteError(out, kNullID, kParseError, "parse error: " + err.Message());
      return;
    }
  }
  std::vector<RawMember> members = ObjectMembers(text);
  std::optional<std::string> id;
  if (const RawMember* m = FindMember(members, "id")) id = CompactRaw(m->value);

  if (method == "initialize") {
    if (!id) return;
    lib::json::Map info{{"name", name_}, {"version", version_}};
    lib::json::Map caps{{"tools", Value::object()}};
    lib::json::Map result{{"capabilities", lib::json::FromMap(std::move(caps))},
                          {"protocolVersion", std::string(kProtocolVersion)},
                          {"serverInfo", lib::json::FromMap(std::move(info))}};
    WriteResult(out, *id, lib::json::FromMap(std::move(result)));
    return;
  }
  // Returns even when the client sent an id, so this method is never answered.
  if (method == "notifications/initialized") return;
  if (method == "ping") {
    if (id) WriteResult(out, *id, Value::object());
    return;
  }
  if (method == "tools/list") {
    if (!id) return;
    // The table does not change while the server runs: the answer is encoded once.
    if (tools_list_.empty()) {
      Value list = Value::array();
      for (const Tool* t : Tools()) {
        Value entry = Value::object();
        entry["name"] = t->name;
        entry["description"] = t->description;
        entry["inputSchema"] = t->input_schema;
        if (!t->annotations.empty()) entry["annotations"] = lib::json::FromMap(t->annotations);
        list.push_back(std::move(entry));
      }
      Value result = Value::object();
      result["tools"] = std::move(list);
      if (lib::json::Append(tools_list_, result, kReplyJSON)) {
        // A partly written cache would look like a finished one to the next request.
        tools_list_.clear();
        WriteLine(out, std::string(kMarshalErrorLine));
        return;
      }
    }
    WriteLine(out, R"({"jsonrpc":"2.0","id":)" + *id + R"(,"result":)" + tools_list_ + "}\n");
    return;
  }
  if (method == "tools/call") {
    const RawMember* raw_params = FindMember(members, "params");
    // Only an absent params ends here; "params":null passes, leaves the name empty and ends as
    // tool not found.
    if (raw_params == nullptr) {
      WriteError(out, id, kInvalidParams, "invalid params: " + EmptyInputMessage());
      return;
    }
    std::string name;
    if (lib::Error err = lib::json::Read(params, "name", name)) {
      WriteError(out, id, kInvalidParams, "invalid params: " + err.Message());
      return;
    }
    std::string_view arguments;
    const std::vector<RawMember> fields = ObjectMembers(raw_params->value);
    if (const RawMember* a = FindMember(fields, "arguments")) arguments = a->value;
    auto tool = tools_.find(name);
    if (tool == tools_.end()) {
      WriteError(out, id, kMethodNotFound, "tool not found: " + name);
      return;
    }
    // The handler runs even for a call without an id, as its effects may still be wanted; the
    // arguments are a view into the line, so a handler that needs them later must copy them.
    lib::Result<std::string> answer = tool->second.handler ? tool->second.handler(stop, arguments)
                                                           : lib::Result<std::string>(lib::Fail(lib::Err("no handler")));
    if (!id) return;
    Value result = Value::object();
    if (answer) {
      result["content"] = TextContent(*answer);
    } else {
      result["content"] = TextContent(answer.error().Message());
      result["isError"] = true;
    }
    WriteResult(out, *id, result);
    return;
  }
  WriteError(out, id, kMethodNotFound, "unknown method: " + method);
}

}  // namespace mcp
