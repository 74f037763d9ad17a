// The telemetry settings of the coding agents that export OTLP themselves but can send
// only fixed headers: Codex CLI, Gemini CLI and Qwen Code. They are pointed at the
// loopback proxy (otlp_proxy.h), which holds the token, so their files hold no secret.
//
// Each agent's settings are added and taken out without disturbing the rest of the file:
// Codex's as a marked block of TOML found by its exact marker lines, Gemini's and Qwen's
// as four keys of their "telemetry" object. Before the first change of a file (while
// it holds nothing of ours) its old bytes are kept once beside it, under the name with
// ".bak-velmora" added. A settings file that is a symbolic link is written through to
// the file it leads to; a link to nothing is refused.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace velmoratelemetry {

// Settings that the person made and that ours would overwrite; nothing was written.
class ConflictError final : public lib::ErrorImpl {
 public:
  explicit ConflictError(std::vector<std::string> conflicts) : conflicts_(std::move(conflicts)) {}
  std::string Message() const override;
  const std::vector<std::string>& Conflicts() const { return conflicts_; }

 private:
  std::vector<std::string> conflicts_;
};

struct Agent {
  std::string id;
  std::string name;
  std::function<std::string(const std::string& home)> config;  // the settings file
  std::function<bool(const std::string& home)> installed;
  // Adds or refreshes the settings: true when the file was written, false when it held
  // them already. An error means the file was not changed.
  std::function<lib::Result<bool>(const std::string& path, const std::string& endpoint)> configure;
  // Takes them out: true when the file was written.
  std::function<lib::Result<bool>(const std::string& path)> unconfigure;
  // Whether the agent still starts with its settings; empty for agents without a check.
  // No error when it accepted them or could not be checked.
  std::function<lib::Error(std::stop_token stop, const std::string& path)> verify;
};

// Codex CLI, Gemini CLI and Qwen Code, in this order.
const std::vector<Agent>& Agents();

// The suffix of the one-time backup.
inline constexpr std::string_view kBackupSuffix = ".bak-velmora";
inline constexpr std::chrono::milliseconds kVerifyLimit{20'000};

// The pieces, for tests and the commands.
std::string CodexBlock(std::string_view endpoint);
// The content with the first marked block replaced, or removed when replacement is null.
std::string ReplaceBlock(std::string_view content, const std::string* replacement);
bool HasTOMLTable(std::string_view content, std::string_view name);
bool IsLoopbackEndpoint(std::string_view text);
std::string FirstLines(std::string_view text, int n);

lib::Result<bool> ConfigureCodex(const std::string& path, const std::string& endpoint);
lib::Result<bool> UnconfigureCodex(const std::string& path);
lib::Result<bool> ConfigureGeminiLike(const std::string& path, const std::string& endpoint);
lib::Result<bool> UnconfigureGeminiLike(const std::string& path);

// A settings file as it was before a change, so that a change the agent then refuses
// can be taken back exactly: the same bytes and mode, or no file (and none of the
// directories made for it) where there was none.
struct AgentFile {
  bool existed = false;
  std::string bytes;
  unsigned mode = 0600;
  std::vector<std::string> made_dirs;  // missing before, innermost first
};
lib::Result<AgentFile> SnapshotAgentConfig(const std::string& path);
// Puts the file back as the snapshot saw it; a linked file is written through its link.
lib::Error RestoreAgentConfig(const std::string& path, const AgentFile& before);

// Runs the program found on the search path with args, never through a shell, under
// kVerifyLimit with <PROGRAM>_HOME=dir added to the environment; its whole process
// group is killed on time-out. A failure within the limit is "<program> rejected the
// configuration: <first two lines of its output>"; a program not found, a run past the
// limit and a success are no error.
lib::Error RunAgentCheck(std::stop_token stop, const std::string& dir, const std::string& program,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit = kVerifyLimit);

}  // namespace velmoratelemetry
