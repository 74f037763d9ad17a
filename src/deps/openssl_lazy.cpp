// Fills the OpenSSL stubs' slots (openssl_lazy.S) from the system's libssl.so.3.
#include <mutex>

#include "lazy_stubs.h"

extern "C" {
extern void* tessarin_openssl_slots[];
extern void* tessarin_openssl_slots_end[];
void tessarin_openssl_absent();
void tessarin_openssl_load();
}

namespace deps {
namespace {

// The names in the slots' order.
constexpr const char* kNames[] = {
#define TESSARIN_LAZY_FN(name) #name,
#include "openssl_symbols.inc"
#undef TESSARIN_LAZY_FN
};

std::once_flag g_once;
// Why OpenSSL could not be opened, for a debugger: the failed calls tell the rest.
const char* g_error = nullptr;

}  // namespace
}  // namespace deps

// Called by the resolver with the argument registers saved; the slots are filled when it
// returns (with the absent function where OpenSSL could not give one, whose 0 the callers
// report as OpenSSL's failure). libssl's own soname brings libcrypto, and dlsym on its
// handle finds both; it is the library libcurl opens as well, so the process holds one
// OpenSSL.
extern "C" void tessarin_openssl_load() {
  std::call_once(deps::g_once, [] {
    deps::g_error = deps::FillLazySlots("libssl.so.3", deps::kNames, std::size(deps::kNames), tessarin_openssl_slots,
                                        tessarin_openssl_slots_end, reinterpret_cast<void*>(&tessarin_openssl_absent));
  });
}
