/*
 * Joins text fragments, turns preformatted text into a block and prints documents. With a
 * process-wide UI, printing uses its painter and width; the plain path has no colour and no width
 * limit, and adds the final newline itself.
 */
#include "ui/docs_util.h"

#include <unistd.h>

#include "lib/text.h"
#include "lib/writer.h"
#include "ui/global.h"
#include "ui/writer.h"

namespace ui {

std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (const std::string& p : parts) {
    std::string_view t = lib::TrimSpace(p);
    if (t.empty()) continue;
    if (!first) out += sep;
    out += t;
    first = false;
  }
  return out;
}

lib::Error renderDoc(const ui::Doc& doc) {
  if (ui::UI* u = ui::Current()) {
    if (!u->Quiet()) u->RenderAlways(doc.Render(u->painter(), u->width()));
    return {};
  }
  ui::Painter p;
  p.color = false;
  if (!ui::TestSeams().is_tty(STDOUT_FILENO)) p.profile = theme::Profile::Ascii;
  (void)lib::Stdout().Write(doc.Render(p, 0) + "\n");
  return {};
}

ui::Block rawBlock(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  ui::Static s;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find('\n', i);
    // The last piece is stored before the loop ends, so an empty text still gives one empty line.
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
  // Writers are compared by address: another writer that forwards to standard output takes the
  // plain path.
  if (u && &w == &lib::Stdout()) {
    u->RenderAlways(doc.Render(u->painter(), u->width()));
    return {};
  }
  ui::Painter p;
  p.color = false;
  return w.Write(doc.Render(p, 0) + "\n");
}

}  // namespace ui
