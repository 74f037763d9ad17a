// Helpers shared by this package's tests (test code only).
#pragma once

#include <openssl/evp.h>

#include <string>

namespace local::testing {

// The bytes of an unpadded base64url text, or "<bad base64>".
inline std::string FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "<bad base64>";
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace local::testing
