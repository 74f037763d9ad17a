// Paths as the commands use and show them: the home directory, a path shortened to "~"
// or made relative, and the backup copy of a file about to be replaced.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace config {

// The user's home directory, or the coded KQ-CFG-HOME error.
lib::Result<std::string> homeDir();
// The path with the home directory written "~"; other paths unchanged.
std::string tildePath(const std::string& path);
// The path relative to base when it lies beneath it, else tildePath of its absolute form.
std::string doctorRelPath(const std::string& path, const std::string& base);
// Every "<home>/" in the text written "~/".
std::string homeShorten(const std::string& text);
// A relative path cleaned lexically; an absolute one relative to the working
// directory when that does not climb out of it; otherwise unchanged.
std::string relOrPath(std::string_view path);
// True when path itself is a symbolic link (a broken one too).
bool isSymlink(const std::string& path);
// Copies the file at path to the first free name of path + ".bak", ".bak.1", ...
lib::Result<std::string> writeBackup(const std::string& path);

}  // namespace config
