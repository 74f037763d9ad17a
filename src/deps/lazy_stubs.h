// Filling the slots of a library opened on first use (lazy_stubs.inc).
#pragma once

#include <cstddef>

namespace deps {

// Opens `soname` once per call site's std::call_once and fills the slots [begin, end)
// with the functions named, in order, through dlsym; a name the library lacks, or every
// name when it cannot be opened, gets `absent`. The slots are writable only while they
// are filled. Returns why the library or a function could not be had, or null.
const char* FillLazySlots(const char* soname, const char* const* names, std::size_t count, void** begin, void** end,
                          void* absent);

}  // namespace deps
