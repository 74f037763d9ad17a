#include "ui/multiselect.h"

#include <algorithm>

#include "lib/plaintext.h"
#include "lib/term.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "ui/textfmt.h"

namespace ui {

bool MultiSelectModel::Update(const PromptEvent& e) {
  if (e.kind == PromptEvent::Kind::WindowSize) {
    width_ = e.width;
    return false;
  }
  const std::string& k = e.key;
  const int last = static_cast<int>(choices_.size()) - 1;
  if (k == "up" || k == "k") {
    if (cursor_ > 0) --cursor_;
  } else if (k == "down" || k == "j") {
    if (cursor_ < last) ++cursor_;
  } else if (k == " ") {
    if (cursor_ <= last) choices_[cursor_].On = !choices_[cursor_].On;
  } else if (k == "a") {
    bool all = std::all_of(choices_.begin(), choices_.end(), [](const AgentChoice& c) { return c.On; });
    for (auto& c : choices_) c.On = !all;
  } else if (k == "i") {
    for (auto& c : choices_) c.On = !c.On;
  } else if (k == "enter") {
    done_ = true;
    return true;
  } else if (k == "q" || k == "esc" || k == "ctrl+c") {
    done_ = true;
    cancelled_ = true;
    return true;
  }
  return false;
}

std::string MultiSelectModel::View() const {
  if (done_) return {};
  std::string out;
  bool first = true;
  for (const auto& line : WrapWords(title_, width_ - 2)) {
    out += first ? "? " : "  ";
    out += line;
    out += '\n';
    first = false;
  }
  for (const auto& line :
       WrapWords("detected are pre-selected · <space> select, <enter> confirm, <a> toggle all, <i> invert", width_ - 2)) {
    out += "  " + line + "\n";
  }
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    const AgentChoice& c = choices_[i];
    out += static_cast<int>(i) == cursor_ ? "❯" : " ";
    out += c.On ? "◉" : "○";
    out += " " + c.Name;
    if (!c.Note.empty()) out += "  " + c.Note;
    out += '\n';
  }
  return out;
}

std::vector<std::string> WrapWords(std::string_view text, int width) {
  const std::size_t limit = width < 20 ? 80 : static_cast<std::size_t>(width);
  std::vector<std::string> lines;
  std::string cur;
  std::size_t cur_len = 0;
  for (std::string_view word : lib::Fields(text)) {
    std::size_t n = lib::RuneCount(word);
    if (cur_len > 0 && cur_len + 1 + n <= limit) {
      cur += ' ';
      cur += word;
      cur_len += 1 + n;
      continue;
    }
    if (cur_len > 0) lines.push_back(std::move(cur));
    cur = std::string(word);
    cur_len = n;
  }
  if (cur_len > 0) lines.push_back(std::move(cur));
  return lines;
}

namespace {

// Redraws a view in place below the cursor's line; knows how many screen rows the last
// view took, wrapped lines included.
class InlineScreen {
 public:
  explicit InlineScreen(int fd) : out_(fd) {}

  lib::Error Draw(const std::string& view, int cols) {
    // The view goes to the terminal itself, past the output writers: it is cleaned here
    // (an option's label may come from outside) and its styles written bare.
    std::string frame = "\r" + lib::term::CursorUp(rows_) + std::string(lib::term::kClearToEnd) + lib::StyledText(view);
    rows_ = Rows(view, cols);
    return out_.Write(frame);
  }
  lib::Error Write(std::string_view s) { return out_.Write(s); }

 private:
  static int Rows(std::string_view view, int cols) {
    int rows = 0;
    std::size_t start = 0;
    while (start < view.size()) {
      std::size_t nl = view.find('\n', start);
      std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      int w = Width(line);
      rows += (cols > 0 && w > cols) ? (w + cols - 1) / cols : 1;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return rows;
  }

  lib::FdWriter out_;
  int rows_ = 0;
};

std::optional<lib::term::Size> SizeOf(const PromptTerminal& t) {
  if (auto s = lib::term::GetSize(t.out_fd)) return s;
  return lib::term::GetSize(t.in_fd);
}

// The inline loop: raw keys in, the view redrawn after every event, until the model
// asks to end. The terminal is given back on every path.
lib::Error Run(MultiSelectModel& model, const PromptTerminal& t) {
  auto raw = lib::term::RawMode::Enable(t.in_fd);
  if (!raw) return raw.error();
  // Should the process be ended while the list shows, the cursor comes back too.
  raw->SetRestoreSequence(lib::term::kShowCursor);
  InlineScreen screen(t.out_fd);
  (void)screen.Write(lib::term::kHideCursor);

  std::optional<lib::term::Size> size = SizeOf(t);
  if (size) model.Update(PromptEvent::Size(size->cols, size->rows));
  auto cols = [&] { return size ? size->cols : 0; };

  lib::Error failure;
  lib::term::KeyReader keys(t.in_fd);
  bool quit = false;
  if (lib::Error e = screen.Draw(model.View(), cols())) failure = e;
  while (!quit && !failure) {
    auto key = keys.Read(std::chrono::milliseconds(100));
    if (!key) {
      failure = key.error();
      break;
    }
    if (*key) {
      quit = model.Update(PromptEvent::Key((*key)->name));
    } else {
      // No key: look for a new terminal size instead.
      auto now = SizeOf(t);
      if (!now || (size && *now == *size)) continue;
      size = now;
      model.Update(PromptEvent::Size(size->cols, size->rows));
    }
    if (lib::Error e = screen.Draw(model.View(), cols())) failure = e;
  }
  // Leave nothing behind: the list is erased even when the loop failed.
  if (failure) (void)screen.Draw("", cols());
  (void)screen.Write(lib::term::kShowCursor);
  raw->SetRestoreSequence("");
  raw->Restore();
  return failure;
}

}  // namespace

lib::Result<MultiSelectAnswer> MultiSelect(std::string title, std::vector<AgentChoice> choices, PromptTerminal term) {
  if (choices.empty()) return MultiSelectAnswer{{}, true};
  MultiSelectModel model(std::move(title), std::move(choices));
  if (lib::Error e = Run(model, term)) return lib::Fail(e);
  if (model.Cancelled()) return MultiSelectAnswer{{}, false};
  MultiSelectAnswer a;
  a.ok = true;
  for (const auto& c : model.Choices())
    if (c.On) a.ids.push_back(c.ID);
  return a;
}

}  // namespace ui
