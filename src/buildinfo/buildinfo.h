// Build information, fixed when the program is built.
#pragma once

#include <string>

namespace buildinfo {

struct Info {
  std::string version;    // "0.45.1"
  std::string commit;     // 40 hexadecimal characters
  std::string channel;    // "latest"
  std::string build_date; // empty in this build
  std::string toolchain_key;      // "gcc_version": sorts between "commit" and "name"
  std::string toolchain_version;  // the compiler's version
  std::string os;         // "linux"
  std::string arch;       // "amd64"
};

const Info& Get();

// The linker's identity of this very program file (its GNU build-id note) in lower-case
// hex, or empty when it has none. Two builds that differ in any byte differ here, so it
// keys what the program may keep between its runs.
const std::string& ProgramBuildID();

}  // namespace buildinfo
