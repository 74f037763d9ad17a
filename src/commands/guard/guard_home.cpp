#include "cli/guard_home.h"

#include <sys/stat.h>

#include "cli/errors.h"
#include "config/config.h"
#include "ui/global.h"

namespace cli {

lib::Result<std::string> homeDir() {
  if (auto home = config::HomeDir()) return *home;
  return lib::Fail(NewUserError("KQ-CFG-HOME", "Couldn't find your home directory.")
                       .WithDetail("The guard keeps its rules and log under your home directory.")
                       .WithHint("set HOME and retry"));
}

std::string repoRootOf(const std::string& start) {
  std::string dir = start;
  while (!dir.empty() && dir != "/") {
    struct stat st;
    if (::lstat((dir + "/.git").c_str(), &st) == 0) return dir;
    std::size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : dir.substr(0, slash);
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

ui::Block rawBlock(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  ui::Static s;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find('\n', i);
    s.lines.emplace_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return s;
}

lib::Error emit(lib::Writer& w, const std::vector<ui::Block>& blocks) {
  ui::Doc doc;
  doc.blocks = blocks;
  ui::UI* u = ui::Current();
  if (u && &w == &lib::Stdout()) {
    u->RenderAlways(doc.Render(u->painter(), u->width()));
    return {};
  }
  ui::Painter p;
  p.color = false;
  return w.Write(doc.Render(p, 0) + "\n");
}

}  // namespace cli
