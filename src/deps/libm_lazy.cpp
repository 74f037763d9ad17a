// Fills the libm stubs' slots (libm_lazy.S) from the system's libm.so.6.
#include <cstdlib>
#include <mutex>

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

std::once_flag g_once;

// A maths function with no library behind it has no value to give that would not be a
// wrong result; libm is part of the C library's own package, so this does not happen.
extern "C" void Missing() { std::abort(); }

}  // namespace
}  // namespace deps

extern "C" void tessarin_libm_load() {
  std::call_once(deps::g_once, [] {
    if (deps::FillLazySlots("libm.so.6", deps::kNames, std::size(deps::kNames), tessarin_libm_slots,
                            tessarin_libm_slots_end, reinterpret_cast<void*>(&deps::Missing))) {
      std::abort();
    }
  });
}
