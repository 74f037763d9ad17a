// The tessarin-vaela MCP server that agents start (`tessarin vaela mcp`): one JSON-RPC
// message a line on standard input, each forwarded to the app's own MCP endpoint
// ("/mcp") and its answer written back as one line. When the app is absent, refuses
// agents or does not answer in time, the bridge answers by itself with fixed offline
// answers, so the agent always sees a working server that has no current state.
//
// Only JSON reaches the agent: an answer that is one JSON value is written on one line
// (compacted only when it holds a line break), an event stream gives the JSON of each
// of its data events on a line of its own, and an answer that is not JSON counts as a
// failed exchange. Ids are echoed as the bytes received.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/writer.h"
#include "vaela/client.h"

namespace vaela {

// ---- lines --------------------------------------------------------------------------

// A line with its line end must fit in this.
inline constexpr std::size_t kMaxLine = 1u << 20;

// Reads up to n bytes into buf: the count, 0 at the end of the input, or an error.
using ReadFunc = std::function<lib::Result<std::size_t>(char* buf, std::size_t n)>;
// A ReadFunc on a file descriptor (standard input).
ReadFunc FdReader(int fd);

// Lines split at line feeds, a carriage return before the line feed dropped. A line
// that does not fit in kMaxLine together with its line end is an error.
class LineReader {
 public:
  explicit LineReader(ReadFunc read) : read_(std::move(read)) {}
  // The next line; nullopt at the end of the input.
  lib::Result<std::optional<std::string>> Next();

 private:
  ReadFunc read_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// ---- JSON pieces -----------------------------------------------------------------------

// One JSON-RPC message as received: the raw id (has_id also for "id": null), the method
// and the raw params.
struct RpcMsg {
  bool has_id = false;
  std::string id;
  std::string method;
  std::string params;
};
// The message in line, or nullopt when it is not a JSON object or its method is not a
// string.
std::optional<RpcMsg> DecodeRpc(std::string_view line);

// The JSON text without white space outside strings (text must be valid JSON).
std::string CompactJSON(std::string_view text);

// The replies the bridge builds: keys in alphabetical order, compact.
std::string RpcResult(std::string_view raw_id, std::string_view result_json);
std::string RpcError(std::string_view raw_id, int code, std::string_view message);

// ---- the bridge ------------------------------------------------------------------------

class Bridge {
 public:
  Bridge(Client client, std::string version) : client_(std::move(client)), version_(std::move(version)) {}

  // Serves until the end of in. Errors: an over-long line, a failed read or write.
  lib::Error Run(std::stop_token stop, const ReadFunc& in, lib::Writer& out);

  // One line in, the reply lines out (none for a notification or an empty answer).
  std::vector<std::string> Handle(std::stop_token stop, std::string_view line);

  // The bridge's own answer to a request with an id.
  std::string Offline(const RpcMsg& msg) const;

  const std::string& SessionID() const { return session_; }

 private:
  struct Outcome {
    lib::Error error;
    int status = 0;
    std::string body;
    std::string content_type;
    std::string session;
  };
  Outcome Post(std::stop_token stop, std::string_view bytes) const;
  lib::Error Open(std::stop_token stop);

  Client client_;
  std::string version_;
  std::optional<std::string> init_;  // the last initialize line
  std::string session_;
};

// The answer of the app as lines for the agent: the JSON of a body that is one value,
// or of each data event of an event stream. nullopt: not JSON, a failed exchange.
std::optional<std::vector<std::string>> RelayLines(std::string_view content_type, std::string_view body);

}  // namespace vaela
