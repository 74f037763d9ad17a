/*
 * Supplies the build values from macros set at compile time, with defaults where the build defines
 * none, and reads the GNU build-id note from the program's own loaded image. Both results are
 * function-local statics, computed on first use and then handed out by reference.
 */
#include "buildinfo/buildinfo.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#ifndef TESSARIN_VERSION
#define TESSARIN_VERSION "0.0.0"
#endif
#ifndef TESSARIN_COMMIT
#define TESSARIN_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef TESSARIN_GCC_VERSION
#define TESSARIN_GCC_VERSION __VERSION__
#endif

namespace buildinfo {

namespace {
const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}
}  // namespace

const Info& Get() {
  // The order must follow the fields of Info: all of them are strings, so a swap would still
  // compile.
  static const Info info{
      TESSARIN_VERSION, TESSARIN_COMMIT, "latest", "", "gcc_version", TESSARIN_GCC_VERSION, "linux", Arch(),
  };
  return info;
}

const std::string& ProgramBuildID() {
  static const std::string id = [] {
    std::string out;
    // The first object the loader lists is the program itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
          auto* found = static_cast<std::string*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_NOTE) continue;
            // p_vaddr is relative to the load address, which differs between runs of a
            // position-independent program.
            const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
            const char* end = at + ph.p_memsz;
            while (at + sizeof(ElfW(Nhdr)) <= end) {
              ElfW(Nhdr) n;
              std::memcpy(&n, at, sizeof n);
              const char* name = at + sizeof n;
              // Name and descriptor are each padded to 4 bytes: a 5-byte name takes 8, a 20-byte
              // id stays 20.
              const char* desc = name + ((n.n_namesz + 3) & ~3u);
              const char* next = desc + ((n.n_descsz + 3) & ~3u);
              if (next > end) break;
              if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                static constexpr char kHex[] = "0123456789abcdef";
                for (unsigned k = 0; k < n.n_descsz; ++k) {
                  unsigned char b = static_cast<unsigned char>(desc[k]);
                  found->push_back(kHex[b >> 4]);
                  found->push_back(kHex[b & 15]);
                }
                return 1;
              }
              at = next;
            }
          }
          // A non-zero result ends the walk, so the libraries listed after the program are not
          // searched.
          return 1;
        },
        &out);
    return out;
  }();
  return id;
}

}  // namespace buildinfo
