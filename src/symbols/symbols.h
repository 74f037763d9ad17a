// The exported functions of a native library, read from its own bytes: ELF shared
// objects (the dynamic symbol table) and Mach-O images, thin or universal. The readers
// take the file as hostile: every offset and count is checked against the file's size
// before anything is read, so a damaged or crafted library is an error, never a crash
// or an unbounded allocation.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace symbols {

enum class Format { ELF, MachO };

using Names = std::set<std::string>;

// ELF: the defined FUNC symbols of GLOBAL or WEAK binding in .dynsym (none without a
// .dynsym). Mach-O: the external symbols defined in a section, of every architecture of
// a universal file, each with one leading "_" dropped.
lib::Result<Names> ExportsOf(std::string_view bytes, Format format);

// The same for a file: read on demand (never loaded whole), opened without following a
// link at its last component, and only when it is a regular file.
lib::Result<Names> ReadExports(const std::string& path, Format format);

}  // namespace symbols
