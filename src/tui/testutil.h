// A model for the interface's tests: no colour, motion off, a terminal size, and a
// service record the test fills.
#pragma once

#include <string>

#include "telemetry/telemetry.h"
#include "termui/text.h"
#include "tui/model.h"

namespace tui::testing {

inline Model TestModel(Deps d = {}, int width = 120, int height = 40) {
  if (d.Version.empty()) d.Version = "0.45.1";
  Model m = New(true, std::move(d));
  m.look.motion = false;
  m.look.brand = nullptr;
  m.nav.width = width;
  m.nav.height = height;
  return m;
}

// Feeds one message; returns the command.
inline Cmd Step(Model& m, const Msg& msg) {
  auto [next, cmd] = Update(std::move(m), msg);
  m = std::move(next);
  return cmd;
}

inline Cmd Key(Model& m, const std::string& name) {
  termui::KeyMsg k;
  k.name = name;
  k.type = name.size() == 1 ? termui::KeyType::Runes : termui::KeyType::Special;
  k.text = name.size() == 1 ? name : std::string();
  return Step(m, k);
}

// The screen as plain rows.
inline std::vector<std::string> Rows(const Model& m) {
  std::vector<std::string> out;
  const std::string screen = termui::StripAnsi(View(m));
  for (auto l : termui::Lines(screen)) out.emplace_back(l);
  return out;
}

inline bool Shows(const Model& m, const std::string& text) {
  return termui::StripAnsi(View(m)).find(text) != std::string::npos;
}

// Replaces the clipboard, the raw terminal write and the opener for a test; the
// written bytes and opened addresses are kept.
class FakeSystem {
 public:
  FakeSystem() : saved_(Seams()) {
    Seams().clipboard = [this](std::string_view t) -> lib::Error {
      if (!clipboard_ok) return lib::Err("no display");
      copied = std::string(t);
      return {};
    };
    Seams().write_raw = [this](std::string_view b) -> lib::Error {
      if (!raw_ok) return lib::Err("closed");
      raw += std::string(b);
      return {};
    };
    Seams().open_url = [this](std::string_view u) -> lib::Error {
      opened = std::string(u);
      return {};
    };
    Seams().in_tmux = [this] { return tmux; };
  }
  ~FakeSystem() { Seams() = saved_; }
  bool clipboard_ok = false, raw_ok = true, tmux = false;
  std::string copied, raw, opened;

 private:
  SystemSeams saved_;
};

// Live handles whose snapshots the test sets; counts how often they were taken.
struct FakeMock final : telemetry::MockControl {
  void Pause() override {}
  void Resume() override {}
  lib::Error SetRate(std::string_view) override { return {}; }
  lib::Error SetScenario(std::string_view) override { return {}; }
  telemetry::MockSnapshot Snapshot() override {
    ++taken;
    return snap;
  }
  lib::Result<Recording> ToggleRecord() override { return Recording{}; }
  telemetry::MockSnapshot snap;
  int taken = 0;
};
struct FakeLocal final : telemetry::LocalWatch {
  telemetry::LocalSnapshot Snapshot() override { return snap; }
  telemetry::LocalSnapshot snap;
};
struct FakeReceiver final : telemetry::ReceiverWatch {
  telemetry::ReceiverSnapshot Snapshot() override { return snap; }
  telemetry::ReceiverSnapshot snap;
};

}  // namespace tui::testing
