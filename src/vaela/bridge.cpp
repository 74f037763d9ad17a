// The MCP bridge: its line loop, the relay to the app's /mcp endpoint with the session
// kept and re-opened, and the offline answers.
#include "vaela/bridge.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/json_raw.h"

namespace vaela {

namespace {

// Goes to the agent in the offline initialize result.
constexpr std::string_view kInstructions =
    "Tessarin Vaela shares how the person you are working with is doing right now. Tessarin Vaela isn't running, "
    "or Connect with Vaela is off, so there is no current state. Respond as you normally would.";
// The text of every offline tools/call answer, whichever tool was named.
constexpr std::string_view kToolAnswer =
    "Tessarin Vaela isn't running, or Connect with Vaela is off, so there is no current state. Respond as you "
    "normally would.";
// Open sends this itself after a replayed initialize, since the agent sends its own notification
// for its own handshake only.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// One exchange with the app, reading its answer included.
constexpr std::chrono::milliseconds kExchangeLimit{5'000};

// The JSON of one relayed value on one line.
std::optional<std::string> OneLine(std::string_view text) {
  // Trimming comes first so that a final line feed does not count as a line break: "{\"a\": 1}\n"
  // goes out as "{\"a\": 1}", spaces kept. The parse must precede CompactJSON, which needs valid
  // JSON.
  text = lib::TrimSpace(text);
  if (!lib::json::Parse(text)) return std::nullopt;
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  return CompactJSON(text);
}

// Built on the first call and shared afterwards. Both tools get the same schema, an object that
// accepts no arguments.
const std::string& OfflineTools() {
  static const std::string tools = [] {
    lib::json::Value schema = lib::json::Value::object();
    schema["type"] = "object";
    schema["properties"] = lib::json::Value::object();
    schema["additionalProperties"] = false;
    lib::json::Value notes = lib::json::Value::object();
    notes["readOnlyHint"] = true;
    notes["openWorldHint"] = false;
    lib::json::Value list = lib::json::Value::array();
    for (auto [name, description] :
         {std::pair<const char*, const char*>{
              "get_state",
              "The person's current working mode (low_capacity, focus_shield, deep_focus, normal or unknown) "
              "with how to adapt to it. Call before planning a larger piece of work. Carries no health data."},
          {"how_to_adapt", "Plain-language guidance on how to respond to the person right now."}}) {
      lib::json::Value t = lib::json::Value::object();
      t["name"] = name;
      t["description"] = description;
      t["inputSchema"] = schema;
      t["annotations"] = notes;
      list.push_back(std::move(t));
    }
    lib::json::Value result = lib::json::Value::object();
    result["tools"] = std::move(list);
    return lib::json::Dump(result, {.sort_keys = true});
  }();
  return tools;
}

}  // namespace

// ---- lines ----

ReadFunc FdReader(int fd) {
  return [fd](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    for (;;) {
      // A signal can interrupt the read before any byte arrives; that is retried, not reported. A
      // count of 0 is passed on, as it marks the end of the input.
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR) return lib::Fail(lib::Err("read standard input: " + lib::ErrnoText(errno)));
    }
  };
}

// The unread bytes are buf_ from start_ on. Each round first hands out a buffered line, then
// checks the limit, then the end of input, and only then reads more, so buffered lines come out
// before a read can block.
lib::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    if (auto nl = buf_.find('\n', start_); nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // No line feed is in the pending bytes here. With kMaxLine at 1048576, a line of 1048575 bytes
    // and its line feed just fit, while 1048576 bytes without one can no longer become a valid
    // line.
    const std::size_t pending = buf_.size() - start_;
    if (pending >= kMaxLine) {
      return lib::Fail(lib::Err(fmt::format("read standard input: a line is longer than {} bytes", kMaxLine - 1)));
    }
    // A last line without a line feed is still delivered; the next call then finds nothing pending
    // and reports the end.
    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Consumed bytes are dropped only when a read is due, so many short lines from one read are
    // cut without moving the rest each time.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    // Pending is below kMaxLine here, so want is at least 1 and a count of 0 can only mean the end
    // of input. With 1048000 bytes pending it is 576, which keeps the buffer within kMaxLine.
    const std::size_t want = std::min<std::size_t>(64 * 1024, kMaxLine - pending);
    const std::size_t old = buf_.size();
    buf_.resize(old + want);
    auto got = read_(buf_.data() + old, want);
    if (!got) {
      // Takes back the space added for the read, so the buffer holds only bytes that really
      // arrived.
      buf_.resize(old);
      return lib::Fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
}

// ---- JSON pieces ----

std::optional<RpcMsg> DecodeRpc(std::string_view line) {
  // This parse only proves that the whole line is one JSON object; the values are taken from the
  // raw text below.
  auto doc = lib::json::Parse(line, {.keep_number_text = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  RpcMsg m;
  // The members as written: the id goes back to the app byte for byte, and a repeated or
  // differently cased key counts as the last one the line holds.
  for (const lib::json::RawMember& member : lib::json::ObjectMembers(line)) {
    std::string key = lib::AsciiLower(member.key);
    std::string_view raw = member.value;
    if (key == "id") {
      m.has_id = true;
      m.id = std::string(raw);
    } else if (key == "method") {
      // A null method is treated as no method; a number, object or other non-string makes the
      // whole line a parse error.
      auto mv = lib::json::Parse(raw);
      if (!mv) return std::nullopt;
      if (mv->is_string()) {
        m.method = mv->get<std::string>();
      } else if (!mv->is_null()) {
        return std::nullopt;
      }
    } else if (key == "params") {
      m.params = std::string(raw);
    }
  }
  return m;
}

std::string CompactJSON(std::string_view text) { return lib::json::CompactRaw(text); }

// Both arguments are pasted in unescaped, so they must already be valid JSON on one line.
std::string RpcResult(std::string_view raw_id, std::string_view result_json) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", raw_id, result_json);
}

// The message is plain text and gets quoted here, while the id is pasted raw; an empty id becomes
// null, since the reply must carry one.
std::string RpcError(std::string_view raw_id, int code, std::string_view message) {
  std::string quoted;
  lib::json::AppendString(quoted, message, true);
  return fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":{},"jsonrpc":"2.0"}})", code, quoted,
                     raw_id.empty() ? std::string_view("null") : raw_id);
}

// An empty list and nullopt differ: the first is a good exchange that held no reply, the second a
// failed one. One bad event fails the whole answer, including lines already gathered.
std::optional<std::vector<std::string>> RelayLines(std::string_view content_type, std::string_view body) {
  std::vector<std::string> out;
  // Parameters and case are ignored: "Text/Event-Stream; charset=utf-8" becomes
  // "text/event-stream".
  std::string type = lib::AsciiLower(lib::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "text/event-stream") {
    if (lib::TrimSpace(body).empty()) return out;
    auto line = OneLine(body);
    if (!line) return std::nullopt;
    out.push_back(std::move(*line));
    return out;
  }
  std::string data;
  bool have = false;
  // Ends one event. Events with no data or only blank data give no line, and the state is cleared
  // for the next event either way.
  auto dispatch = [&]() -> bool {
    if (have && !lib::TrimSpace(data).empty()) {
      auto line = OneLine(data);
      if (!line) return false;
      out.push_back(std::move(*line));
    }
    data.clear();
    have = false;
    return true;
  };
  for (std::string_view rest = body;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!dispatch()) return std::nullopt;
    } else if (line.front() != ':') {
      // A line without a colon is a field name with an empty value. Only one space after the colon
      // belongs to the syntax, so further ones stay in the value.
      auto colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        // Several data lines form one value joined by line feeds; OneLine later compacts the
        // breaks away.
        if (have) data += '\n';
        data.append(value);
        have = true;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // An event that the body ends without a closing blank line is still delivered.
  if (!dispatch()) return std::nullopt;
  return out;
}

// ---- the bridge ----

Bridge::Outcome Bridge::Post(std::stop_token stop, std::string_view bytes) const {
  httpc::HeaderList headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  // Without a session the header is left out, as an initialize must be sent.
  if (!session_.empty()) headers.emplace_back("Mcp-Session-Id", session_);
  Outcome o;
  auto r = client_.Do(Call{kExchangeLimit, stop}, "POST", "/mcp", std::string(bytes), headers, kMaxLine);
  if (!r) {
    o.error = r.error();
    return o;
  }
  // An error status is not an error here: a 404 or 500 comes back with its status and body, and
  // Handle decides what it means.
  o.status = r->status;
  o.body = std::move(r->body);
  o.content_type = std::string(r->Header("Content-Type"));
  std::string session(lib::TrimSpace(r->Header("Mcp-Session-Id")));
  // The id is sent back as a header: one that could not be is no session.
  if (httpc::HeaderSafe(session)) o.session = std::move(session);
  return o;
}

// Replays the agent's last initialize, so init_ must be set. The session is cleared first to send
// it without the old id, and the app's answer is not passed on, because the agent has already had
// one.
lib::Error Bridge::Open(std::stop_token stop) {
  session_.clear();
  Outcome o = Post(stop, *init_);
  if (o.error) return o.error;
  // Without a usable session id the open fails and session_ stays empty, so the next line tries
  // again.
  if (o.session.empty()) return ErrNotRunning();
  session_ = o.session;
  (void)Post(stop, kInitialized);
  return {};
}

// With no session but a remembered initialize, a session is opened first; whether or not that
// works, the line is still posted. The answer is then relayed, turned into an error for a request
// left without a reply, or replaced by the offline answer.
std::vector<std::string> Bridge::Handle(std::stop_token stop, std::string_view line) {
  auto msg = DecodeRpc(line);
  if (!msg) return {RpcError("null", -32700, "parse error")};
  const bool is_init = msg->method == "initialize";
  if (is_init) {
    // Kept before the exchange, so that an app which starts later can still be given it.
    init_ = std::string(line);
    session_.clear();
  } else if (session_.empty() && init_) {
    (void)Open(stop);
  }
  // Notifications and the agent's own responses (an id, no method) expect no answer.
  const bool request = msg->has_id && !msg->method.empty();
  Outcome o = Post(stop, line);
  // A 404 is taken as a lost session: open a new one and send the line once more. If opening
  // fails, the 404 answer stands and is relayed like any other. An initialize is not retried, as
  // it carried no session.
  if (!o.error && o.status == 404 && !is_init && init_) {
    if (!Open(stop)) o = Post(stop, line);
  }
  if (!o.error) {
    if (is_init && !o.session.empty()) session_ = o.session;
    // A 202 means accepted without a reply, so its body is not looked at.
    auto lines = o.status == 202 ? std::optional<std::vector<std::string>>(std::vector<std::string>())
                                 : RelayLines(o.content_type, o.body);
    // A request always gets an answer: the agent waits for one, and an empty answer
    // of the app would leave it waiting for ever.
    if (lines && (!lines->empty() || !request)) return std::move(*lines);
    // Only a request with a readable but empty answer gets here; an answer that is not JSON falls
    // through to the offline one.
    if (lines) {
      return {RpcError(msg->id, -32603, fmt::format("Tessarin Vaela answered HTTP {} without a reply", o.status))};
    }
  }
  // The exchange failed or its answer was not JSON.
  if (request) return {Offline(*msg)};
  return {};
}

std::string Bridge::Offline(const RpcMsg& msg) const {
  const std::string_view id = msg.id.empty() ? std::string_view("null") : std::string_view(msg.id);
  if (msg.method == "ping") return RpcResult(id, "{}");
  if (msg.method == "tools/list") return RpcResult(id, OfflineTools());
  // The params are ignored and the answer is an ordinary result, not an error, so the agent can
  // carry on.
  if (msg.method == "tools/call") {
    lib::json::Value text = lib::json::Value::object();
    text["type"] = "text";
    text["text"] = kToolAnswer;
    lib::json::Value result = lib::json::Value::object();
    result["content"] = lib::json::Value::array({std::move(text)});
    return RpcResult(id, lib::json::Dump(result, {.sort_keys = true}));
  }
  if (msg.method == "initialize") {
    // Used unless the agent names a version. Missing params are empty text, which does not parse,
    // so this default stays; otherwise the agent's own version is echoed.
    std::string version = "2025-06-18";
    if (auto p = lib::json::Parse(msg.params); p && p->is_object()) {
      if (auto it = p->find("protocolVersion"); it != p->end() && it->is_string() && !it->get<std::string>().empty()) {
        version = it->get<std::string>();
      }
    }
    lib::json::Value tools = lib::json::Value::object();
    tools["listChanged"] = false;
    lib::json::Value caps = lib::json::Value::object();
    caps["tools"] = std::move(tools);
    lib::json::Value info = lib::json::Value::object();
    info["name"] = "tessarin-vaela";
    info["version"] = version_;
    lib::json::Value result = lib::json::Value::object();
    result["capabilities"] = std::move(caps);
    result["instructions"] = kInstructions;
    result["protocolVersion"] = version;
    result["serverInfo"] = std::move(info);
    return RpcResult(id, lib::json::Dump(result, {.sort_keys = true}));
  }
  return RpcError(id, -32601, "method not found");
}

// Strictly one at a time: the replies to a line are written before the next line is read.
lib::Error Bridge::Run(std::stop_token stop, const ReadFunc& in, lib::Writer& out) {
  LineReader reader(in);
  for (;;) {
    auto line = reader.Next();
    if (!line) return line.error();
    // No line means the input has ended, which is a normal finish.
    if (!*line) return {};
    std::string_view text = lib::TrimSpace(**line);
    // Blank lines are skipped, as Handle would answer them with a parse error.
    if (text.empty()) continue;
    for (const std::string& reply : Handle(stop, text)) {
      if (lib::Error e = out.Write(reply + "\n")) return e;
    }
  }
}

}  // namespace vaela
