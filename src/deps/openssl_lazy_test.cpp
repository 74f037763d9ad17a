// The OpenSSL stubs, in a binary linked as the program is: with the stubs, without
// OpenSSL. What a process does at its first OpenSSL call cannot be undone, so each case
// runs in a child process of its own.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "lazy_stubs_testutil.h"

extern "C" void* tessarin_openssl_slots[];

namespace {

std::string Maps() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool LibsslMapped() { return Maps().find("libssl.so.3") != std::string::npos; }

// The permissions of the mapping that holds addr, "r--p" and the like.
std::string PermissionsAt(const void* addr) {
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

// HMAC-SHA-256 through EVP_Q_mac, whose twelve arguments put six on the stack: a stub or
// resolver that lost a register or moved the stack gives another digest, or crashes.
std::string Mac(const char* digest, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                 key.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                 &len)) {
    return "failed";
  }
  std::string hex;
  for (size_t i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// RFC 4231: test case 1 with SHA-256, test case 2 with SHA-512 (a digest name that lands
// in another register than the property query beside it, which may be null).
const std::string kKey1(20, '\x0b');
const char kMac1[] = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
const char kMac2[] =
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
    "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737";

TEST(OpenSSLStubs, TheFirstCallsOpenTheLibraryAndKeepEveryArgument) {
  int failed = deps::testing::InChild([] {
    if (LibsslMapped()) return 1;  // nothing may open it before a call
    // Eight threads make their first call at once: one fills the slots, the others wait
    // for it, and every call lands in OpenSSL with its own arguments.
    if (deps::testing::WrongFromThreadsAtOnce(8, [](int i) {
          bool second = i % 2 == 1;
          return Mac(second ? "SHA512" : "SHA256", second ? "Jefe" : kKey1,
                     second ? "what do ya want for nothing?" : "Hi There") == (second ? kMac2 : kMac1);
        }) != 0) {
      return 2;
    }
    if (!LibsslMapped()) return 3;
    if (Mac("SHA256", kKey1, "Hi There") != kMac1) return 4;  // through the filled slot
    return 0;
  });
  EXPECT_EQ(failed, 0) << "the child's failed check (100+n: killed by signal n)";
}

TEST(OpenSSLStubs, TheSlotsAreReadOnlyBeforeAndAfterTheyAreFilled) {
  int failed = deps::testing::InChild([] {
    if (PermissionsAt(tessarin_openssl_slots).rfind("r-", 0) != 0) return 1;
    void* before = tessarin_openssl_slots[0];
    if (Mac("SHA512", "Jefe", "what do ya want for nothing?") != kMac2) return 2;
    if (PermissionsAt(tessarin_openssl_slots).rfind("r-", 0) != 0) return 3;
    if (tessarin_openssl_slots[0] == before) return 4;  // filled with the library's function
    return 0;
  });
  EXPECT_EQ(failed, 0) << "the child's failed check (100+n: killed by signal n)";
}

}  // namespace
