/*
 * Reads sixteen bytes from the kernel's random source and spells them as hex behind the prefix; a
 * failed read yields an error instead of a token.
 */
#include "receiver/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace receiver {

lib::Result<std::string> generateToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each call resumes at `got`.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Fail(lib::Err(std::string("getrandom: ") + std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(kTokenPrefix);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

}  // namespace receiver
