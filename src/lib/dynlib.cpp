/*
 * Opens a shared library on first use and looks up symbols in it, turning the loader's failures
 * into error values. Symbol goes through Load, which does its work once and keeps either the
 * handle or the error for later calls. IsMapped is separate and reads the process's own memory
 * map.
 */
#include "lib/dynlib.h"

#include <dlfcn.h>

#include <fstream>

namespace lib {

std::string DynLibError::Message() const {
  std::string s = symbol_.empty() ? "cannot load " + library_ : "cannot find " + symbol_ + " in " + library_;
  if (!reason_.empty()) s += ": " + reason_;
  if (!package_.empty()) s += " (install the " + package_ + " package)";
  return s;
}

DynLib::DynLib(std::vector<std::string> sonames, std::string package)
    : sonames_(std::move(sonames)), package_(std::move(package)) {}

Error DynLib::Load() {
  // A failure counts as the one run too, so a library installed later is not picked up by this
  // object.
  std::call_once(once_, [this] {
    std::string reason;
    for (const std::string& name : sonames_) {
      ::dlerror();
      // RTLD_LOCAL keeps the library's symbols out of everyone else's lookups.
      if (void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        handle_ = h;
        opened_ = name;
        return;
      }
      const char* e = ::dlerror();
      reason = e ? e : "unknown failure";
    }
    // Names the first soname, though the reason comes from the last one tried.
    error_ = DynLibError(sonames_.empty() ? std::string("(no library named)") : sonames_.front(), "", reason,
                         package_);
  });
  return error_;
}

bool DynLib::Loaded() const { return handle_ != nullptr; }

Result<void*> DynLib::Symbol(const char* name) {
  // Must come before dlsym: glibc takes a null handle as RTLD_DEFAULT and would search the
  // libraries already loaded.
  if (Error e = Load()) return Fail(e);
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) {
    // A symbol may exist with a null address, in which case dlerror has no text.
    const char* e = ::dlerror();
    return Fail(DynLibError(opened_, name, e ? e : "symbol is null", package_));
  }
  return p;
}

bool IsMapped(const std::string& soname_prefix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.rfind('/');
    // Compares only the start of the file name after the last slash, so a version suffix still
    // matches.
    if (slash != std::string::npos && line.compare(slash + 1, soname_prefix.size(), soname_prefix) == 0) return true;
  }
  return false;
}

}  // namespace lib
