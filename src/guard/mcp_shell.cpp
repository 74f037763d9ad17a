// MCP tools that run what they are given (a shell, a terminal, a command runner): their
// command arguments are shell text like a Bash call's, and are read the same way.
#include <algorithm>

#include "guard/guard.h"

namespace guard {

namespace {

std::string LowerAlnum(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

enum class ArgKind { kNone, kCommand, kArgs, kCode };

// What an argument of a command-running tool holds, by its name.
ArgKind ArgKindOf(std::string_view key) {
  std::string k = LowerAlnum(key);
  static const std::vector<std::string_view> kCommand = {"command", "cmd",  "commands",     "script", "commandline",
                                                         "shellcommand", "bash", "sh", "shell",  "cmdline", "line"};
  static const std::vector<std::string_view> kArgs = {"args", "argv", "arguments"};
  static const std::vector<std::string_view> kCode = {"code", "source", "program"};
  if (std::find(kCommand.begin(), kCommand.end(), k) != kCommand.end()) return ArgKind::kCommand;
  if (std::find(kArgs.begin(), kArgs.end(), k) != kArgs.end()) return ArgKind::kArgs;
  if (std::find(kCode.begin(), kCode.end(), k) != kCode.end()) return ArgKind::kCode;
  return ArgKind::kNone;
}

// The words of an array of strings; nullopt when an element is not a string.
std::optional<std::vector<std::string>> ArgWords(const lib::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

struct Walk {
  const std::string& cwd;
  const RepoResolver& resolver;
  std::vector<Action> out;
  int budget = 256;  // objects looked into

  void Unreadable(std::string_view why, const lib::json::Value& v) {
    out.push_back(UnparsedAction(why, lib::json::Dump(v)));
  }

  void Shell(const std::string& text) {
    for (Action& a : FromShell(text, cwd, resolver)) out.push_back(std::move(a));
  }

  // An object's members: the command and its argument list together, code as an
  // interpreter's script, and the same inside nested objects and lists.
  void Object(const lib::json::Value& obj, int depth) {
    if (--budget < 0 || depth > 8) {
      Unreadable("an MCP command argument nested too deep", obj);
      return;
    }
    const lib::json::Value* command = nullptr;
    const lib::json::Value* args = nullptr;
    bool lines = false;  // "commands": a list of command lines
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const lib::json::Value& v = it.value();
      switch (ArgKindOf(it.key())) {
        case ArgKind::kCommand:
          command = &v;
          lines = LowerAlnum(it.key()) == "commands";
          break;
        case ArgKind::kArgs:
          args = &v;
          break;
        case ArgKind::kCode:
          if (v.is_string()) {
            const std::string& code = v.get_ref<const std::string&>();
            for (Action& a : ScriptActions("mcp", code)) out.push_back(std::move(a));
            for (Action& a : ScriptReads("mcp", code, cwd)) out.push_back(std::move(a));
          }
          break;
        case ArgKind::kNone:
          if (v.is_object()) Object(v, depth + 1);
          if (v.is_array()) {
            for (const auto& e : v) {
              if (e.is_object()) Object(e, depth + 1);
            }
          }
          break;
      }
    }
    std::vector<std::string> words;
    if (command != nullptr) {
      if (command->is_string()) {
        std::string text = command->get<std::string>();
        if (args == nullptr || args->is_null()) {
          Shell(text);
          return;
        }
        // A program and its argument list: run without a shell, word for word.
        words.push_back(std::move(text));
      } else if (command->is_array()) {
        auto list = ArgWords(*command);
        if (!list) return Unreadable("an MCP command argument that is not text", *command);
        // A list of command lines, or one command as its words.
        if (lines) {
          for (const std::string& l : *list) Shell(l);
          return;
        }
        words = std::move(*list);
      } else if (!command->is_null()) {
        return Unreadable("an MCP command argument that is not text", *command);
      }
    }
    if (args != nullptr && !args->is_null()) {
      if (args->is_string() && command != nullptr) {
        words.push_back(args->get<std::string>());
      } else if (args->is_array()) {
        auto list = ArgWords(*args);
        if (!list) return Unreadable("an MCP command argument that is not text", *args);
        words.insert(words.end(), list->begin(), list->end());
      }
    }
    if (command == nullptr || words.empty()) return;
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + ShellQuoted(w);
    Shell(text);
  }
};

}  // namespace

bool MCPToolRunsCommands(std::string_view tool) {
  std::string t;
  for (char c : tool) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view word : {"execute", "exec", "run_command", "runcommand", "shell", "terminal", "bash", "cmd",
                                "process"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<Action> MCPShellActions(std::string_view tool, const lib::json::Value& input, const std::string& cwd,
                                    const RepoResolver& resolver) {
  if (!MCPToolRunsCommands(tool)) return {};
  Walk w{cwd, resolver, {}};
  if (input.is_object()) {
    w.Object(input, 0);
  } else if (input.is_string()) {
    w.Shell(input.get<std::string>());
  } else if (!input.is_null()) {
    w.Unreadable("MCP command arguments that are not an object", input);
  }
  return std::move(w.out);
}

}  // namespace guard
