#include "generator/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace generator {

namespace {

lib::Error GetRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Err(std::string("secure random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::function<lib::Error(std::span<unsigned char>)> secure_random = GetRandom;

lib::Result<std::string> NewUUIDv4() {
  unsigned char b[16];
  if (lib::Error err = secure_random(b)) return lib::Fail(err);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace generator
