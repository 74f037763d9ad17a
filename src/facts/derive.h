// The pure rules of the session facts: one agent event in, a few micro-facts out, and
// the classifiers that reduce free text (prompts, shell commands, their output) to
// closed labels and counts. Nothing here reads a file but the repository's
// components.yaml, and nothing keeps text of the event: only salted hashes, labels and
// numbers leave these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "lib/timefmt.h"

namespace facts {

// One line of a session file.
struct Micro {
  std::string kind;  // "prompt", "pre", "post", "post_fail", "ask" or "git"
  lib::Time ts;
  std::string hash;    // h: salted hash of the prompt or the call
  std::string ref;     // r: salted hash of the tool-use id
  bool edit = false;   // e: an editing tool
  std::string ext;     // x: file class of the edited file
  std::string cls;     // c: task label, component, test runner or git kind
  std::int64_t passed = 0;  // p
  std::int64_t failed = 0;  // f
  std::int64_t flags = 0;   // g: prompt flag bits
  std::int64_t refs = 0;    // n: file references of a prompt
  std::string bucket;       // b: prompt length bucket
  std::string sha;          // s: commit hash
  std::int64_t pr = 0;      // pr: pull-request number

  bool operator==(const Micro&) const = default;
};

// Prompt flag bits.
enum PromptFlag : std::int64_t {
  kHasGoal = 1,
  kConstraints = 2,
  kPlan = 4,
  kRepro = 8,
  kGoOn = 16,
  kResumed = 32,
  kGitRequest = 64,
  kShort = 128,
};

// A component a repository names: edits of files under prefix (ending in "/") count
// for name.
struct Component {
  std::string name;
  std::string prefix;
  bool operator==(const Component&) const = default;
};

// What every rule is given.
struct Config {
  int tier = 0;          // 2 when facts are on
  std::string salt;      // the salt file's bytes, the HMAC key as stored
  std::vector<Component> components;
};

// One tool call as the rules see it.
struct Call {
  std::string tool;
  lib::json::Value input;  // an object, or null when absent
  std::string tool_use_id;
  std::string file;  // relative to the repository root where possible
  lib::Time at;
};

// ---- micro-fact rules (every one yields nothing below tier 2) ----------------------

std::vector<Micro> Pre(const Config& cfg, const Call& call);
// output_known: the host delivered the tool's output (Claude Code only).
std::vector<Micro> Post(const Config& cfg, const Call& call, bool failed, std::string_view output,
                        bool output_known);
std::vector<Micro> Ask(const Config& cfg, const Call& call);
std::vector<Micro> Prompt(const Config& cfg, std::string_view text, const lib::Time& at);

// 32 lower-case hex digits: the first 16 bytes of HMAC-SHA-256 keyed with salt over
// label and data.
std::string Mac(std::string_view salt, std::string_view label, std::string_view data);
// Mac with the label "call\0<tool>\0" over the input's canonical JSON; "" without a salt.
std::string HashCall(std::string_view salt, std::string_view tool, const lib::json::Value& input);
// "test", "docs", "ops" or "code".
std::string ExtClass(std::string_view path);

// The line a session file holds for m, without its line feed: compact, keys in a fixed
// order, every key but k and ts left out when empty.
std::string EncodeMicro(const Micro& m);
// The fast reader of exactly the form EncodeMicro writes; nullopt for anything else.
std::optional<Micro> ScanMicro(std::string_view line);
// ScanMicro, else the general JSON decoder; nullopt when neither reads the line.
std::optional<Micro> ParseMicro(std::string_view line);

// ---- classifiers -------------------------------------------------------------------

// One of the nine task labels.
std::string ClassifyTask(std::string_view text);
bool IsQuestion(std::string_view text);
// The git action of a shell command ("commit", "push", "pr_create", "pr_merge" or "")
// and the normalised fields of the segment that gave it.
std::pair<std::string, std::vector<std::string>> ClassifyGitCommand(std::string_view command);
// The "git" micro-fact of a successful shell call given its output.
std::optional<Micro> GitMicro(std::string_view output, const Call& call);
// The test runner a shell command runs, or "".
std::string ClassifyTestCommand(std::string_view command);
// (passed, failed) counts read from a test run's output.
std::pair<std::int64_t, std::int64_t> ParseTestCounts(std::string_view runner, std::string_view output);

// ---- repository components ---------------------------------------------------------

// The components named by <root>/components.yaml; empty on any problem.
std::vector<Component> LoadComponents(const std::string& root);
// The prefix a components.yaml path stands for ("src/api" gives "src/api/"), or nullopt.
std::optional<std::string> CleanComponentPath(std::string_view path);

}  // namespace facts
