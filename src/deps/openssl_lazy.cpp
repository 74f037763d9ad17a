// Fills the OpenSSL stubs' slots (openssl_lazy.S) from the system's libssl.so.3.
#include "lazy_stubs.h"

extern "C" {
extern void* tessarin_openssl_slots[];
extern void* tessarin_openssl_slots_end[];
void tessarin_openssl_absent();
void tessarin_openssl_load();
}

namespace deps {
namespace {

constexpr const char* kNames[] = {
#define TESSARIN_LAZY_FN(name) #name,
#include "openssl_symbols.inc"
#undef TESSARIN_LAZY_FN
};

// libssl's own soname brings libcrypto, and dlsym on its handle finds both; it is the
// library libcurl opens as well, so the process holds one OpenSSL. Where it cannot give a
// function, the slot returns 0, which the callers report as OpenSSL's failure.
constinit LazyLibrary g_openssl{"libssl.so.3", kNames, std::size(kNames), tessarin_openssl_slots,
                                tessarin_openssl_slots_end, &tessarin_openssl_absent};

}  // namespace
}  // namespace deps

// Called by the resolver with the argument registers saved; the slots are filled when it
// returns.
extern "C" void tessarin_openssl_load() { (void)deps::OpenLazyLibrary(deps::g_openssl); }
