// Runs the built program as a child process with a clean environment: a temporary HOME,
// no coding-agent marker variables and no CI unless a test sets them.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json.h"

namespace e2e {

// The status and body of an HTTP answer as a test's client saw it.
struct Http {
  int status = 0;
  std::string body;
};

// The whole file, or "" when it cannot be read.
inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// text as JSON; a text that is not JSON fails the test and reads as null.
inline lib::json::Value ParseJSON(const std::string& text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : lib::json::Value();
}

// The guard's event log under home, a value a line; a line that is not JSON fails the
// test.
inline std::vector<lib::json::Value> GuardEvents(const std::filesystem::path& home) {
  std::vector<lib::json::Value> out;
  std::ifstream in(home / ".tessarin/guard/events.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(ParseJSON(line));
  return out;
}

// text as JSON, or null when it is not.
inline lib::json::Value ParseOrNull(const std::string& text) {
  auto v = lib::json::Parse(text);
  return v ? *v : lib::json::Value();
}

// The permissionDecision of a Claude Code or Factory Droid hook answer; "" when it has
// none (the call passes silently).
inline std::string HookDecision(const std::string& answer) {
  auto v = lib::json::Parse(answer);
  if (!v || !v->contains("hookSpecificOutput")) return "";
  return (*v)["hookSpecificOutput"].value("permissionDecision", "");
}

// The permission of a Cursor hook answer ("" when it is no JSON).
inline std::string CursorPermission(const std::string& answer) {
  auto v = lib::json::Parse(answer);
  return v ? v->value("permission", "") : "";
}

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct Options {
  std::map<std::string, std::string> env;  // added to the clean environment
  std::string stdin_text;
  std::filesystem::path cwd;               // empty: the temporary HOME
  std::chrono::milliseconds timeout{20000};
  // Standard output or standard error on a pseudo-terminal of its own (raw, 80 columns)
  // instead of a pipe; what the program writes there is collected all the same.
  bool stdout_tty = false;
  bool stderr_tty = false;
  // Standard input on a pseudo-terminal of its own (what a person at a terminal gives a
  // command), kept open until the program ends; stdin_text is typed into it.
  bool stdin_tty = false;
};

// A temporary directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `tessarin args...` with HOME set to home.
Result Run(const std::filesystem::path& home, const std::vector<std::string>& args, const Options& opts = {});

// Runs any program the same way (a shell for completion tests, git for comparisons).
Result RunProgram(const std::string& program, const std::filesystem::path& home, const std::vector<std::string>& args,
                  const Options& opts = {});

std::string Binary();

// Runs the program in cwd with a pseudo-terminal as its standard streams (what a person
// at a terminal looks like to it), HOME and TMPDIR at home, LANG C.UTF-8, PATH kept, and
// extra added; everything it prints is in out. With an answer, types it and a line break
// once "[y/N] " shows. Gives up after 30 s.
Result RunAtTerminal(const std::filesystem::path& home, const std::filesystem::path& cwd,
                     const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                     const std::optional<std::string>& answer = std::nullopt);

// The program running in the background: standard output read line by line, standard
// error kept in a file beside HOME, stopped with a signal. Killed if still running when
// the object goes away. Standard input is /dev/null, or with piped_stdin a pipe that the
// test writes to and closes.
class Running {
 public:
  Running(const std::filesystem::path& home, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {},
          const std::string& program = Binary(), bool piped_stdin = false);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The next line of standard output, or nullopt on timeout or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line parsed as JSON (a test failure, and null, when there is none).
  lib::json::Value Event(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until standard error holds the text.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Writes to the piped standard input (false when it is closed or the write fails).
  bool Write(std::string_view bytes);
  // Closes the piped standard input: the program sees the end of its input.
  void CloseStdin();
  // The exit code once the process ends (-1 when it does not end in time); standard
  // output is read meanwhile, so a full pipe never holds the program up.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Standard error so far.
  std::string Err() const;
  // Every line of standard output read so far.
  const std::string& Out() const { return all_; }
  // The process id (to look at /proc while it runs).
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
  std::string all_;
  std::filesystem::path err_path_;
};

// A test of the program with a temporary home and the given environment.
class ProgramTest : public ::testing::Test {
 protected:
  TempDir home;
  Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Options o;
    o.env = std::move(env);
    return e2e::Run(home.path(), args, o);
  }
  static lib::json::Value JSON(const std::string& text) { return ParseJSON(text); }
};

}  // namespace e2e
