// The rules files as the guard opens them. A person may keep the personal rules file in
// a dotfiles folder and leave a symbolic link in its place: the guard reads it through
// the link when the link leads to a regular file of the person's, and that file is then
// one of the guard's own files, which no agent may write. Every other file of the guard
// is read only when it is a regular file itself; a link there, or a personal link that
// leads nowhere or to something else, is refused with a message that says how to mend it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/files.h"

namespace guard {

// The personal rules file below home.
std::string PersonalRulesPath(const std::string& home);

// Reads a rules file. With follow_link, a symbolic link at path is read through when it
// leads to a regular file owned by this user; otherwise a link is an error (never a
// missing file) whose text says what to do.
lib::FileText ReadRulesFile(const std::string& path, std::size_t max_bytes, bool follow_link);

// The file that a rules file's link leads to when the guard reads it through the link;
// "" when it is no link, or one the guard refuses.
std::string LinkedRulesTarget(const std::string& path);
// The same for the personal rules file below home.
std::string PersonalRulesTarget(const std::string& home);
// Whether path names a personal rules file (~/.tessarin/guard/rules.yaml of some home).
bool IsPersonalRulesPath(std::string_view path);

// Whether a write or removal of path reaches the file: the file itself, one of its
// folders, or a glob that may match either.
bool ReachesFile(std::string_view path, const std::string& file);

}  // namespace guard
