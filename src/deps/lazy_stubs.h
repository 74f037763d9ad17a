// Filling the slots of a library opened on first use (lazy_stubs.inc).
#pragma once

#include <cstddef>
#include <mutex>

namespace deps {

// One library's stubs: its soname, the functions' names in the slots' order, the slots
// the assembler laid out and what a slot gets for a function the library cannot give.
struct LazyLibrary {
  const char* soname;
  const char* const* names;
  std::size_t count;
  void** begin;
  void** end;
  void (*absent)();
  std::once_flag once{};
  const char* error = nullptr;  // why the library or a function could not be had
};

// Opens the library once and fills every slot through dlsym (with `absent` for a name it
// lacks, or for every name when it cannot be opened); the slots are writable only while
// they are filled. Later calls return at once. Null when every function was found,
// otherwise why not.
const char* OpenLazyLibrary(LazyLibrary& lib);

}  // namespace deps
