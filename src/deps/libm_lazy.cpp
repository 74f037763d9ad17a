// Fills the libm stubs' slots (libm_lazy.S) from the system's libm.so.6.
#include <cstdlib>

#include "lazy_stubs.h"

extern "C" {
extern void* tessarin_libm_slots[];
extern void* tessarin_libm_slots_end[];
void tessarin_libm_load();
}

namespace deps {
namespace {

constexpr const char* kNames[] = {
#define TESSARIN_LAZY_FN(name) #name,
#include "libm_symbols.inc"
#undef TESSARIN_LAZY_FN
};

// A maths function with no library behind it has no value to give that would not be a
// wrong result; libm is part of the C library's own package, so this does not happen.
extern "C" void Missing() { std::abort(); }

constinit LazyLibrary g_libm{"libm.so.6", kNames, std::size(kNames), tessarin_libm_slots, tessarin_libm_slots_end,
                             &Missing};

}  // namespace
}  // namespace deps

// Called by the resolver with the argument registers saved.
extern "C" void tessarin_libm_load() {
  if (deps::OpenLazyLibrary(deps::g_libm)) std::abort();
}
