#include "ui/global.h"

namespace ui {

namespace {
std::unique_ptr<UI>& Slot() {
  static std::unique_ptr<UI> u;
  return u;
}
}  // namespace

UI* Current() { return Slot().get(); }

std::unique_ptr<UI> SetCurrent(std::unique_ptr<UI> u) {
  std::unique_ptr<UI> old = std::move(Slot());
  Slot() = std::move(u);
  return old;
}

}  // namespace ui
