#include "buildinfo/buildinfo.h"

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
  static const Info info{
      TESSARIN_VERSION, TESSARIN_COMMIT, "latest", "", "gcc_version", TESSARIN_GCC_VERSION, "linux", Arch(),
  };
  return info;
}

}  // namespace buildinfo
