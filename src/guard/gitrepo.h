// The repository ("owner/name" of its origin) and current branch of a directory: read
// from the checkout's own files when they are plain enough, else from `git`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace guard {

struct RepoInfo {
  std::string repo;
  std::string branch;
};

// Empty for an empty directory; either part may be empty when unknown.
RepoInfo GitRepo(const std::string& dir);
// From the files alone; nullopt for a layout the reader does not fully understand
// (includes, URL rewrites, an unreadable HEAD or config), so that `git` decides.
std::optional<RepoInfo> readGitRepo(const std::string& dir);
// "git@host:acme/app.git", "https://host:8443/acme/app" -> "acme/app".
std::string ownerName(std::string_view url);

// Runs git with the arguments (git found on the search path), standard input and error
// on /dev/null; its standard output, or nullopt when it could not run or failed.
std::optional<std::string> RunGit(const std::vector<std::string>& args);

}  // namespace guard
