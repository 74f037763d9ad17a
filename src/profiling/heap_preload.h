// Heap profiles need tcmalloc as the process's allocator, which cannot be switched in a
// running process. When --mem-profile is given and tcmalloc is not the allocator, the
// program runs itself again with tcmalloc preloaded, once: an environment mark keeps
// the new process from trying again, and the new process puts the environment back
// as it was before its own children see it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"

namespace profiling {

// The mark of the process that runs again.
inline constexpr const char* kHeapPreloadMark = "TESSARIN_HEAP_PRELOAD";

// Makes sure that a heap profile can be taken. Returns no error when tcmalloc's heap
// profiler is in the process; otherwise starts the program again with tcmalloc
// preloaded and, on success, does not return. Fails, before any profile file is
// created, when that cannot work: a sanitizer build, tcmalloc not installed, the
// preload already tried, or the new start failing.
lib::Error PrepareHeapProfile();

// The outside effects of PrepareHeapProfile, replaced by tests.
struct HeapPreloadSeams {
  std::function<bool()> heap_profiler_loaded;           // tcmalloc is the allocator
  bool sanitized = false;                               // this build runs under a sanitizer
  std::function<std::optional<std::string>()> find_tcmalloc;  // the library's path
  std::function<lib::Result<std::string>()> executable;       // the running program
  std::function<lib::Result<std::vector<std::string>>()> arguments;  // its command line
  // Replaces the process; returns only on failure.
  std::function<lib::Error(const std::string& program, const std::vector<std::string>& argv)> exec;
};
HeapPreloadSeams& HeapPreload();

}  // namespace profiling
