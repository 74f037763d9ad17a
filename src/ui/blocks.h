// Document blocks: every text screen of the program is a `Doc`, an ordered list of
// blocks, each of which renders itself to painted lines for a painter and a width in
// terminal cells. A width of zero or less means no limit: nothing is cut or wrapped.
//
// Blocks are plain records filled by the caller; rendering never changes them, so a
// document can be rendered many times at different widths (the full-screen interface
// does so on every resize). Lines come back without line breaks and unpadded.
//
// Shared look: two-space indentation (four for code), upper-case muted labels, the
// main words of a line strong and bold, details muted, hints and comments faint, code
// and example commands in the key colour.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ui/painter.h"

namespace ui {

// Anything with `Lines Lines(const Painter&, int width) const` is a block.
template <class T>
concept BlockKind = requires(const T& b, const Painter& p, int width) {
  { b.Lines(p, width) } -> std::convertible_to<std::vector<std::string>>;
};

// A type-erased block. A default-constructed Block is an empty slot: it renders
// nothing and a document skips it.
class Block {
 public:
  Block() = default;
  template <class T>
    requires(BlockKind<std::decay_t<T>> && !std::same_as<std::decay_t<T>, Block>)
  Block(T&& b)  // NOLINT(google-explicit-constructor): blocks convert implicitly
      : impl_(std::make_shared<Model<std::decay_t<T>>>(std::forward<T>(b))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The block's lines; none for an empty slot.
  std::vector<std::string> Lines(const Painter& p, int width) const {
    return impl_ ? impl_->Lines(p, width) : std::vector<std::string>{};
  }
  // The record held, when it is a T; nullptr otherwise.
  template <class T>
  const T* As() const {
    auto* m = dynamic_cast<const Model<T>*>(impl_.get());
    return m ? &m->value : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::vector<std::string> Lines(const Painter& p, int width) const = 0;
  };
  template <class T>
  struct Model final : Concept {
    template <class U>
    explicit Model(U&& v) : value(std::forward<U>(v)) {}
    std::vector<std::string> Lines(const Painter& p, int width) const override {
      return value.Lines(p, width);
    }
    T value;
  };
  std::shared_ptr<const Concept> impl_;
};

// A command to try, with an optional comment.
struct Try {
  std::string cmd{};
  std::string comment{};
};

// An example command, with an optional comment.
struct Example {
  std::string cmd{};
  std::string comment{};
};

// One label and value row of a Section.
struct Row {
  std::string label{};
  std::string value{};
  std::string note{};        // faint, after the value's last line
  Level mark = Level::None;  // shown only with has_mark
  bool has_mark = false;
  bool path = false;    // the value is a file path: "~" for home, cut in the middle
  bool strong = false;  // the value is bold
};

// A status dot, the state in bold and a muted detail, on one line.
struct Status {
  Level level = Level::None;
  std::string state{};
  std::string detail{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// As Status, with a result mark instead of the dot.
struct Outcome {
  Level level = Level::None;
  std::string state{};
  std::string detail{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// A bold title with a muted detail after it and a faint line of facts under it.
struct Title {
  std::string text{};
  std::string detail{};
  std::string facts{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// A titled list of rows with an aligned label column. Within a document every section
// is raised to the document's widest label; `label_width` asks for a wider column.
struct Section {
  std::string title{};
  std::vector<Row> rows{};
  int label_width = 0;
  std::vector<std::string> Lines(const Painter& p, int width) const;
  // The widest row label (0 without rows); ignores label_width.
  int LabelWidth() const;
};

// A wrapped paragraph; max_width above zero caps the width.
struct Para {
  std::string text{};
  bool muted = false;
  int max_width = 0;
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// One faint line, cut to the width; nothing when empty.
struct Hint {
  std::string text{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// Commands to try under a label ("TRY" unless titled), comments after "# ". Never cut.
struct TryList {
  std::string title{};
  std::vector<Try> items{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// A bold heading (never cut) and a muted lead paragraph wrapped under it.
struct Heading {
  std::string text{};
  std::string lead{};
  int max_width = 0;
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// Paragraphs of reading text (split at blank lines) in which `backticks` mark code.
struct Prose {
  std::string text{};
  int max_width = 0;
  bool muted = false;
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// Lines of code, indented by four spaces, in the key colour.
struct CodeBlock {
  std::vector<std::string> lines{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// Example commands under a label, optionally numbered with chips 1 to 9.
struct Examples {
  std::string title{};
  std::vector<Example> items{};
  bool numbered = false;
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// One line: an upper-case label, then the muted text.
struct Labelled {
  std::string label{};
  std::string text{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// Ready-made lines, shown as they are whatever the painter and width.
struct Static {
  std::vector<std::string> lines{};
  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// A document: blocks in order, separated by one empty line; empty slots and blocks
// without lines leave no trace.
class Doc {
 public:
  Doc() = default;
  Doc(std::initializer_list<Block> blocks) : blocks(blocks) {}

  Doc& Add(Block b) {
    blocks.push_back(std::move(b));
    return *this;
  }

  std::vector<std::string> Lines(const Painter& p, int width) const;
  // The lines joined with "\n", no final line break.
  std::string Render(const Painter& p, int width) const;

  std::vector<Block> blocks{};
};

// The commands and the remaining prose lines of a hint text.
struct TrySplitResult {
  std::vector<Try> tries{};
  std::vector<std::string> prose{};
};

// Splits a hint into commands to try ("tessarin ...", "cd ...", with "# comment") and
// prose lines, both in the order of the text; "e.g. " and "$ " prefixes are dropped.
TrySplitResult TrySplit(std::string_view text);

}  // namespace ui
