// Libraries loaded on first use. Heavy libraries (the HTTP client, the keyring) are not
// linked into the program: a command that needs one opens it by its shared-object name
// the first time it is asked for, so that commands which never reach it never map it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/error.h"

namespace lib {

// A library or one of its symbols could not be loaded. The text names the library and
// tells what to install, so that a user can act on it.
class DynLibError final : public ErrorImpl {
 public:
  DynLibError(std::string library, std::string symbol, std::string reason, std::string package)
      : library_(std::move(library)), symbol_(std::move(symbol)), reason_(std::move(reason)),
        package_(std::move(package)) {}
  std::string Message() const override;
  const std::string& library() const { return library_; }
  const std::string& symbol() const { return symbol_; }  // empty when the library itself failed

 private:
  std::string library_, symbol_, reason_, package_;
};

// One shared library, opened at most once per process (never closed: its code may still
// run on a background task when the process ends).
class DynLib {
 public:
  // sonames are tried in order; package is the system package that provides them, shown
  // in the error.
  DynLib(std::vector<std::string> sonames, std::string package);
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // Opens the library on the first call; later calls give the first call's outcome.
  Error Load();
  bool Loaded() const;
  // The address of a symbol; the library is loaded first when it is not yet.
  Result<void*> Symbol(const char* name);

  // Resolves a function symbol into a typed pointer.
  template <class F>
  Error Resolve(const char* name, F*& out) {
    Result<void*> p = Symbol(name);
    if (!p) return p.error();
    out = reinterpret_cast<F*>(*p);
    return {};
  }

 private:
  std::vector<std::string> sonames_;
  std::string package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string opened_;
  Error error_;
};

// Whether a library of that soname is mapped into this process right now (tests of the
// start-up cost check that commands leave heavy libraries alone).
bool IsMapped(const std::string& soname_prefix);

}  // namespace lib
