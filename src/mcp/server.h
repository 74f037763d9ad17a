// A small Model Context Protocol server: JSON-RPC 2.0 over a pair of byte streams, one
// compact JSON object per line. It answers "initialize", "ping", "tools/list" and
// "tools/call" (and takes "notifications/initialized" without a word); it offers no
// resources or prompts, sends no notifications, keeps no state between requests and
// handles one line at a time on the caller's thread. It knows nothing of the tools: the
// caller fills the table before Run.
//
// A request's id goes back as the exact bytes received; a request without an id gets no
// answer, whatever happens; a line that does not decode gets the -32700 error with a
// null id. Result objects are written with their keys in ascending order. A tool's
// failure is a result with "isError", never a JSON-RPC error.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"
#include "mcp/lines.h"

namespace mcp {

// The protocol revision this server speaks, whatever the client asks for.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

struct Tool {
  std::string name{};
  std::string description{};
  lib::json::Value input_schema{};  // sent as is
  lib::json::Map annotations{};     // sent only when not empty
  // Takes the server's stop token and the call's "arguments" as written (empty when
  // the call has none); the text of the answer, or an error whose message is the text
  // of the failed result.
  std::function<lib::Result<std::string>(std::stop_token, std::string_view arguments)> handler{};
};

class Server {
 public:
  Server(std::string name, std::string version);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // Adds a tool unless one of that name is there already (the first one stays); true
  // when it was added.
  bool Add(Tool tool);
  // Every tool, ascending by name (byte order).
  std::vector<const Tool*> Tools() const;

  // Answers the lines of `in` on `out` until the input ends (success), a line does not
  // fit in 4 MiB or the input fails (that error; nothing is written for the line), or
  // the stop token has fired when the next line arrives (lib::Cancelled()). Empty lines
  // are skipped. Write errors are ignored: the client has gone, and the input ends next.
  lib::Error Run(std::stop_token stop, const ReadFn& in, lib::Writer& out);

  // Handles one line: writes at most one reply line on out.
  void Handle(std::stop_token stop, std::string_view line, lib::Writer& out);

 private:
  void Dispatch(std::stop_token stop, std::string_view text, lib::Writer& out);

  std::string name_;
  std::string version_;
  std::map<std::string, Tool, std::less<>> tools_;
  std::string tools_list_;  // the encoded tools/list result, once asked for
};

}  // namespace mcp
