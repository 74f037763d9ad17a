// A small full-screen program on the terminal runtime, for the tests that drive it in
// tmux and for the key-latency benchmark. Its screen, one item a line from the top, is
// what those tests read:
//   tui demo pid <pid> / size <W>x<H> / key "<name>" / mouse "<kind>" /
//   paste <bytes> "<first 20 characters>" / ticks <n> / spin <n> / sent <n> recv <n> /
//   input <view> / value <text> / child <result> / released <line> / wait <state> /
//   colour <word>, two rounded boxes, then twenty rows of dots.
// Keys: t ticks, s spinner, b bulk sends, i and I the input, x a child, r a released
// prompt, w a blocking command, c copy, ! a failing update, q quit.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lib/text.h"
#include "termui/clipboard.h"
#include "termui/spinner.h"
#include "termui/style.h"
#include "termui/termui.h"
#include "termui/textinput.h"
#include "theme/style.h"

namespace {

using namespace std::chrono_literals;
using termui::Cmd;
using termui::Msg;

termui::Program* g_program = nullptr;
std::atomic<int> g_sent{0};

struct TickMsg {
  int gen;
};
struct BulkMsg {};
struct BulkDoneMsg {};
struct ChildDoneMsg {
  std::string result;
};
struct ReleasedMsg {
  std::string line;
};
struct WaitDoneMsg {};

// Text from the keyboard, shown with its control characters written out.
std::string Shown(std::string_view s) { return lib::EscapeUnprintable(s); }

std::string FirstChars(std::string_view s, std::size_t n) {
  std::u32string r = lib::DecodeRunes(s);
  if (r.size() > n) r.resize(n);
  std::string out;
  for (char32_t c : r) lib::AppendRune(out, c);
  return out;
}

std::string MouseKind(const lib::term::Mouse& m) {
  using B = lib::term::MouseButton;
  using A = lib::term::MouseAction;
  if (m.button == B::WheelUp) return "wheel up";
  if (m.button == B::WheelDown) return "wheel down";
  if (m.action == A::Release) return "release";
  if (m.action == A::Motion) return "motion";
  return "press";
}

class Demo : public termui::Model {
 public:
  Demo() : spinner_({"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}, std::chrono::nanoseconds(71428571)) {
    input_.prompt = "> ";
    input_.width = 10;
    input_.char_limit = 20;
    input_.placeholder = "type here";
    // The part of the screen that never changes, made once.
    still_ = "colour " + termui::Style().Foreground("#FF4D00").Bold().Profile(theme::DetectProfile()).Render("colour");
    termui::Style box = termui::Style().Border().Width(18);
    still_ += "\n" + termui::JoinVertical({box.Render("日本語"), box.Render("abc")});
    for (int i = 1; i <= 20; ++i) still_ += fmt::format("\nrow {:02} {}", i, std::string(90, '.'));
  }

  Cmd Init() override { return {}; }

  Cmd Update(const Msg& msg) override {
    if (const auto* ws = msg.As<termui::WindowSizeMsg>()) {
      width_ = ws->width;
      height_ = ws->height;
      return {};
    }
    if (const auto* k = msg.As<termui::KeyMsg>()) return Key(*k);
    if (const auto* m = msg.As<termui::MouseMsg>()) {
      mouse_ = MouseKind(m->mouse);
      return {};
    }
    if (const auto* t = msg.As<TickMsg>()) {
      if (t->gen != tick_gen_ || ticks_ >= 10) return {};
      ++ticks_;
      return ticks_ < 10 ? NextTick() : Cmd();
    }
    if (msg.Is<termui::SpinnerTickMsg>()) {
      int before = spinner_.Frame();
      Cmd next = spinner_.Update(msg);
      if (next || spinner_.Frame() != before) ++spun_;
      return next;
    }
    if (msg.Is<BulkMsg>()) {
      ++received_;
      return {};
    }
    if (msg.Is<BulkDoneMsg>()) return {};
    if (const auto* c = msg.As<ChildDoneMsg>()) {
      child_ = c->result;
      return {};
    }
    if (const auto* r = msg.As<ReleasedMsg>()) {
      released_ = r->line;
      return {};
    }
    if (msg.Is<WaitDoneMsg>()) {
      wait_ = "done";
      return {};
    }
    return input_.Update(msg);
  }

  std::string View() override {
    if (width_ == 0) return "";
    std::string out;
    auto line = [&](std::string l) {
      out += l;
      out += '\n';
    };
    line(fmt::format("tui demo pid {}", getpid()));
    line(fmt::format("size {}x{}", width_, height_));
    line(fmt::format("key \"{}\"", key_));
    line(fmt::format("mouse \"{}\"", mouse_));
    line(fmt::format("paste {} \"{}\"", paste_bytes_, Shown(paste_head_)));
    line(fmt::format("ticks {}", ticks_));
    line(fmt::format("spin {} {}", spun_, spinner_.View()));
    line(fmt::format("sent {} recv {}", g_sent.load(), received_));
    line("input " + input_.View());
    line("value " + Shown(value_));
    line("child " + child_);
    line("released " + Shown(released_));
    line("wait " + wait_);
    out += still_;
    return out;
  }

 private:
  Cmd NextTick() {
    int gen = tick_gen_;
    return termui::Tick(100ms, [gen](auto) { return TickMsg{gen}; });
  }

  Cmd Key(const termui::KeyMsg& k) {
    if (k.paste) {
      paste_bytes_ = k.text.size();
      paste_head_ = FirstChars(k.text, 20);
      if (input_.Focused()) return input_.Update(k);
      return {};
    }
    key_ = Shown(k.name);
    if (input_.Focused()) {
      if (k.name == "enter") {
        value_ = input_.Value();
        input_.Blur();
        return {};
      }
      if (k.name == "esc") {
        input_.Blur();
        return {};
      }
      return input_.Update(k);
    }
    const std::string& n = k.name;
    if (n == "q") return termui::Quit();
    if (n == "!") throw std::runtime_error("the demo was asked to fail");
    if (n == "t") {
      ++tick_gen_;
      ticks_ = 0;
      return NextTick();
    }
    if (n == "s") return spinner_.Tick();
    if (n == "b") {
      return [] {
        for (int i = 0; i < 1000; ++i) {
          g_program->Send(BulkMsg{});
          ++g_sent;
        }
        // One more message, so that the screen shows the last count sent.
        return Msg(BulkDoneMsg{});
      };
    }
    if (n == "i") return input_.Focus();
    if (n == "I") {
      input_.echo = input_.echo == termui::EchoMode::Normal ? termui::EchoMode::Password : termui::EchoMode::Normal;
      return {};
    }
    if (n == "x") {
      return termui::Exec({{"sh", "-c", "echo CHILD-RAN; read l; exit 3"}, std::nullopt, ""}, [](lib::Error e) {
        return ChildDoneMsg{e ? e.Message() : "ok"};
      });
    }
    if (n == "r") {
      return [] {
        std::string got;
        lib::Error err = g_program->ReleaseTerminal();
        if (err) return ReleasedMsg{"error: " + err.Message()};
        (void)!::write(1, "PROMPT> ", 8);
        char c;
        while (::read(0, &c, 1) == 1 && c != '\n') got += c;
        (void)g_program->RestoreTerminal();
        return ReleasedMsg{got};
      };
    }
    if (n == "w") {
      wait_ = "busy";
      return [] {
        std::this_thread::sleep_for(3s);
        return WaitDoneMsg{};
      };
    }
    if (n == "c") {
      if (termui::CopyToSystemClipboard("demo-copy")) {
        const char* tmux = std::getenv("TMUX");
        (void)g_program->WriteRaw(termui::Osc52("demo-copy", tmux != nullptr && *tmux != '\0'));
      }
      return {};
    }
    return {};
  }

  int width_ = 0, height_ = 0;
  std::string key_, mouse_;
  std::size_t paste_bytes_ = 0;
  std::string paste_head_;
  int ticks_ = 0, tick_gen_ = 0;
  termui::Spinner spinner_;
  int spun_ = 0;
  int received_ = 0;
  termui::TextInput input_;
  std::string value_, child_, released_;
  std::string wait_ = "idle";
  std::string still_;
};

}  // namespace

int main() {
  termui::Options opts;
  const char* mouse = std::getenv("TESSARIN_MOUSE");
  opts.mouse = mouse == nullptr || std::string_view(mouse) != "0";
  termui::Program program(std::make_unique<Demo>(), opts);
  g_program = &program;
  termui::RunResult r = program.Run();
  std::fputs("demo bye\n", stdout);
  std::fflush(stdout);
  if (r.error) {
    std::fprintf(stderr, "tui demo: %s\n", r.error.Message().c_str());
    return 1;
  }
  return 0;
}
