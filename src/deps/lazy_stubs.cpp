#include "lazy_stubs.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace deps {

namespace {

const char* Fill(const char* soname, const char* const* names, std::size_t count, void** begin, void** end,
                 void* absent) {
  const char* error = nullptr;
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    error = why ? why : "the library could not be opened";
  }
  const std::size_t n = static_cast<std::size_t>(end - begin) < count ? static_cast<std::size_t>(end - begin) : count;
  // The slots sit in pages of their own that the loader made read-only after relocating
  // them; they are writable only while they are filled.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1);
  void* at = reinterpret_cast<void*>(first);
  if (::mprotect(at, last - first, PROT_READ | PROT_WRITE) != 0) {
    // Slots left as they are would send every call back to the resolver for ever. The
    // pages are the program's own mapping, so this does not happen short of a broken
    // kernel.
    std::abort();
  }
  for (std::size_t i = 0; i < n; ++i) {
    void* f = lib ? ::dlsym(lib, names[i]) : nullptr;
    if (lib && !f && !error) error = "the library lacks a function the program calls";
    __atomic_store_n(&begin[i], f ? f : absent, __ATOMIC_RELEASE);
  }
  (void)::mprotect(at, last - first, PROT_READ);
  return error;
}

}  // namespace

const char* OpenLazyLibrary(LazyLibrary& lib) {
  std::call_once(lib.once, [&lib] {
    lib.error = Fill(lib.soname, lib.names, lib.count, lib.begin, lib.end, reinterpret_cast<void*>(lib.absent));
  });
  return lib.error;
}

}  // namespace deps
