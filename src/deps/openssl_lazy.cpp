// Fills the OpenSSL stubs' slots (openssl_lazy.S) from the system's libssl.so.3.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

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
#define TESSARIN_OPENSSL_FN(name) #name,
#include "openssl_symbols.inc"
#undef TESSARIN_OPENSSL_FN
};

std::once_flag g_once;
// Why OpenSSL could not be opened, for a debugger: the failed calls tell the rest.
const char* g_error = nullptr;

// libssl's own soname: it brings libcrypto, and dlsym on its handle finds both. It is the
// library libcurl opens as well, so the process holds one OpenSSL.
constexpr const char* kLibrary = "libssl.so.3";

void Fill() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    g_error = why ? why : "libssl.so.3 could not be opened";
  }
  const std::size_t n = static_cast<std::size_t>(tessarin_openssl_slots_end - tessarin_openssl_slots);
  void* absent = reinterpret_cast<void*>(&tessarin_openssl_absent);
  void* found[sizeof kNames / sizeof kNames[0]];
  for (std::size_t i = 0; i < n && i < sizeof kNames / sizeof kNames[0]; ++i) {
    void* f = lib ? ::dlsym(lib, kNames[i]) : nullptr;
    if (lib && !f && !g_error) g_error = "libssl.so.3 lacks a function the program calls (OpenSSL 3 is needed)";
    found[i] = f ? f : absent;
  }
  // The slots sit in pages of their own that the loader made read-only after relocating
  // them; they are writable only while they are filled.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(tessarin_openssl_slots) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(tessarin_openssl_slots_end) + page - 1) & ~(page - 1);
  void* at = reinterpret_cast<void*>(begin);
  if (::mprotect(at, end - begin, PROT_READ | PROT_WRITE) != 0) {
    // Slots left as they are would send every call back here for ever. The pages are the
    // program's own mapping, so this does not happen short of a broken kernel.
    std::abort();
  }
  for (std::size_t i = 0; i < n && i < sizeof kNames / sizeof kNames[0]; ++i) {
    __atomic_store_n(&tessarin_openssl_slots[i], found[i], __ATOMIC_RELEASE);
  }
  (void)::mprotect(at, end - begin, PROT_READ);
}

}  // namespace
}  // namespace deps

// Called by the resolver with the argument registers saved; the slots are filled when it
// returns (with the absent function where OpenSSL could not give one, whose 0 the callers
// report as OpenSSL's failure).
extern "C" void tessarin_openssl_load() { std::call_once(deps::g_once, deps::Fill); }
