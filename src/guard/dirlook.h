// What one call learns of the file system, kept for the rest of the call: a script of
// a thousand commands names a thousand directories, and both the repository lookup and
// the link test ask of each whether it exists. Within a DirLookScope each path is
// looked at once; outside one every question goes to the file system.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace guard {

// A hash of text keys that also takes views, so that a table keyed by strings is looked
// up by the views of a path's parts without a string made for each.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One per thread at a time: a scope opened inside another leaves the outer one's
// answers in place.
class DirLookScope {
 public:
  DirLookScope();
  ~DirLookScope();
  DirLookScope(const DirLookScope&) = delete;
  DirLookScope& operator=(const DirLookScope&) = delete;

 private:
  bool owner_ = false;
};

// Whether a scope is open on this thread.
bool InDirLookScope();

// Whether anything (a directory, a file, a symbolic link, dangling or not) is at path,
// as lstat sees it; remembered within a scope, where from the second entry of one
// directory asked about, the directory's listing (read once) answers.
bool PathExists(const std::string& path);

// Whether the entry at path may be a symbolic link, so that it is worth an lstat of its
// own. From the second entry of one directory asked about within a scope, the
// directory's listing (read once) answers: a name it shows as no link, or does not
// show, is none. Outside a scope, or for a directory that cannot be listed whole, true.
bool MayBeLink(const std::string& path);

}  // namespace guard
