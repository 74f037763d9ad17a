// libFuzzer entry point for the shell parser and the guard's analysis. Built only with
// clang and -DTESSARIN_FUZZ=ON; the clang needs a standard library with std::expected
// (clang 14 with Debian's libstdc++ 12 has none, clang 16 and later do):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//     -DTESSARIN_FUZZ=ON -DTESSARIN_TESTS=OFF && ninja -C build/fuzz shell_parse_fuzz
//   build/fuzz/src/lib/shell/shell_parse_fuzz -max_len=4096 src/lib/shell/testdata
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guard/guard.h"
#include "lib/shell/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tree = shell::Parse(text)) {
    shell::Walk(*(*tree)->Root(), [&](const shell::Node& n) {
      if (n.kind == shell::Kind::Word) (void)shell::Unquote(**tree, n);
      return true;
    });
  }
  (void)guard::FromShell(text, "/w", nullptr);
  return 0;
}
