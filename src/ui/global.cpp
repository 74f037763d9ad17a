/*
 * Guards one shared UI pointer with a mutex; both are function-local statics, built on first use.
 */
#include "ui/global.h"

#include <mutex>

namespace ui {

namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<UI>& Slot() {
  static std::shared_ptr<UI> u;
  return u;
}
}  // namespace

UI* Current() {
  std::lock_guard lock(Mu());
  return Slot().get();
}

std::shared_ptr<UI> Hold() {
  std::lock_guard lock(Mu());
  return Slot();
}

std::shared_ptr<UI> SetCurrent(std::shared_ptr<UI> u) {
  std::lock_guard lock(Mu());
  // The old UI leaves with the caller, so its destructor does not run under this lock.
  std::shared_ptr<UI> old = std::move(Slot());
  Slot() = std::move(u);
  return old;
}

}  // namespace ui
