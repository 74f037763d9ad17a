// Runs the built program as a child process with a clean environment: a temporary HOME,
// no coding-agent marker variables and no CI unless a test sets them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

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

}  // namespace e2e
