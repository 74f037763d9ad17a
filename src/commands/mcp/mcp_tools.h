// The program's own commands as MCP tools: each tool's definition, from which its
// description, input schema and annotations follow; the checks every call's
// arguments pass before a handler runs; and the failures as results that carry the
// program's JSON error envelope. One session per server holds what the tools keep
// between calls: the mock stream they started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/traits.h"
#include "lib/error.h"
#include "lib/json.h"
#include "mcp/mcp_doc.h"
#include "mcp/server.h"
#include "mockstream/mockstream.h"
#include "ui/blocks.h"

namespace mcpcmd {

// One parameter of a tool.
struct mcpParam {
  std::string Name{};
  std::string Type{};  // "string", "boolean" or "integer"; any other gets no check
  std::string Description{};
  std::vector<std::string> Enum{};  // the allowed values of a string
  std::int64_t Min = 0;
  std::int64_t Max = 0;  // an inclusive range applies only when Max > 0
  bool Required = false;  // listed in the schema; the handler reports a missing value
};

// A call's arguments after the checks: each argument given and not null, decoded as
// its parameter's type (an integer written 8787.0 reads 8787, as the check read it).
class mcpArgs {
 public:
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  void Set(std::string name, lib::json::Value v) { values_[std::move(name)] = std::move(v); }

 private:
  std::map<std::string, lib::json::Value, std::less<>> values_;
};

// The parameters that the doctor, connection and mock start tools share.
mcpParam mcpHostParam();
mcpParam mcpPortParam();

using mcpHandler = std::function<lib::Result<std::string>(std::stop_token, const mcpArgs&)>;

struct mcpToolSpec {
  std::string Name{};     // "tessarin_" and a snake_case word
  std::string Summary{};  // what the tool returns
  std::string Command{};  // the equivalent command path, or empty
  cli::cmdTraits Traits{};  // used only when Command is empty
  std::string Effects{};    // extra prose on side effects
  bool ChangesState = false;  // changes state although its traits do not say so
  std::vector<mcpParam> Params{};
  mcpHandler Handler{};

  // The traits of Command in the traits table (none for a path it lacks), else Traits.
  cli::cmdTraits traits() const;
  std::string description() const;
  lib::json::Map annotations() const;
  lib::json::Value inputSchema() const;
  std::vector<std::string> paramNames() const;
  bool safe() const;
  // The arguments as written, checked against the parameters: the first failure in
  // ascending key order, as a usage error.
  lib::Result<mcpArgs> checkArgs(std::string_view raw) const;
  // The server's tool: the checks, then the handler.
  mcp::Tool tool() const;
};

// One raw argument value checked against its parameter; the decoded value on success.
lib::Result<lib::json::Value> checkParam(const mcpParam& p, std::string_view raw);

// A handler's failure: an error whose text is the JSON error envelope, indented.
lib::Error mcpToolError(const lib::Error& err);
// The same for a command that prints its status body even when it fails: the status's
// keys with the envelope's over them.
lib::Error mcpStatusError(const lib::json::Value& status, const lib::Error& err);
// A handler's answer: the record as JSON indented by two spaces.
lib::Result<std::string> mcpAnswer(const lib::json::Value& record);

// ---- The mock stream of a session ------------------------------------------------

// Runs one stream to its end: the options, and the callback that the run calls once
// its listeners are bound.
using mcpMockRun = std::function<lib::Error(std::stop_token, const mockstream::Options&,
                                            const mockstream::ReadyCallback&)>;

// One started stream. The task that runs it writes the fields under `mu` and closes
// the done mark last, so a reader that sees it done sees the final values.
struct mcpMockStream {
  mockstream::Options options{};
  std::chrono::system_clock::time_point started;
  std::stop_source cancel;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool ready = false;
  telemetry::MockInfo info;
  lib::Error err;
  std::chrono::system_clock::time_point ended;
  bool stopped = false;  // a stop was asked for
  bool done = false;

  bool finished() const;
  bool stopping() const;
};

class mcpMockManager {
 public:
  // An empty run is the mock stream of `mock start` with no output of its own.
  explicit mcpMockManager(mcpMockRun run = {});
  // Stops the stream (at most the stop limit) and waits for the tasks that have ended.
  ~mcpMockManager();
  mcpMockManager(const mcpMockManager&) = delete;
  mcpMockManager& operator=(const mcpMockManager&) = delete;

  // A new current stream once its listeners are bound, or the error; the current stream
  // stays what it was on every failure. Refused while one runs or stops.
  lib::Result<std::shared_ptr<mcpMockStream>> start(const mockstream::Options& options);
  // The stream it stopped (none when nothing ran) and, when the stream did not end
  // within the limit, KQ-MOCK-007.
  std::pair<std::shared_ptr<mcpMockStream>, lib::Error> stop();
  // The current stream while it has not ended (a stopping one counts), else none.
  std::shared_ptr<mcpMockStream> running() const;
  // The current stream, ended or not.
  std::shared_ptr<mcpMockStream> last() const;
  void shutdown() { (void)stop(); }

  // Limits; a stop limit of zero or less means 10 s.
  std::chrono::nanoseconds start_limit = std::chrono::seconds(15);
  std::chrono::nanoseconds stop_limit{0};

 private:
  mcpMockRun run_;
  mutable std::mutex mu_;  // guards current_ and tasks_
  std::shared_ptr<mcpMockStream> current_;
  std::vector<std::pair<std::shared_ptr<mcpMockStream>, std::thread>> tasks_;
};

// What one run of the tool server keeps.
class mcpSession {
 public:
  explicit mcpSession(mcpMockRun run = {}) : mock_(std::move(run)) {}
  mcpMockManager& mock() { return mock_; }
  // Stops the mock stream, outcome ignored (the server is ending).
  void close() { mock_.shutdown(); }

 private:
  mcpMockManager mock_;
};

// The mcpMockStatus answer of a stream (none: state "none"); was_running only for the
// stop tool.
lib::json::Value mockStatusOf(const mcpMockStream* s, std::optional<bool> was_running = std::nullopt);

// ---- The tools -------------------------------------------------------------------

// The seven project tools, the six mock tools and the two account tools.
std::vector<mcpToolSpec> mcpProjectTools(const std::shared_ptr<mcpSession>& session);
std::vector<mcpToolSpec> mcpMockTools(const std::shared_ptr<mcpSession>& session);
std::vector<mcpToolSpec> mcpAccountTools();
// The fifteen, in declaration order: project, mock, account.
std::vector<mcpToolSpec> mcpToolSpecs(const std::shared_ptr<mcpSession>& session);
// Adds the fifteen to the server's table (a name already there keeps its tool); the
// session that their handlers share.
std::shared_ptr<mcpSession> registerMCPTools(mcp::Server& server, mcpMockRun run = {});

// The four stream URLs of a host and port ("ws_url", "sse_url", "udp_url",
// "control_url").
lib::json::Value mockEndpoints(const std::string& host, int port);
// A "dir" argument: "." when blank; a directory as given; else KQ-CFG-005.
lib::Result<std::string> mcpDir(const std::string& dir);

// The document of `tessarin mcp`: how to add the server and what each tool returns.
ui::Doc mcpDoc();
using mcp::firstSentence;

}  // namespace mcpcmd
