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

}  // namespace buildinfo
