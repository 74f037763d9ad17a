#include "cli/tui_runner.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/tui_jumps.h"
#include "lib/log.h"
#include "lib/plaintext.h"
#include "lib/text.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace cli {

namespace {

std::mutex& runnerLock() {
  static std::mutex mu;
  return mu;
}

// The run's one writer: both streams of the command, in write order, into a buffer that
// keeps its head and, past the limit, its last 200 lines; every write also goes to the
// line forwarder when there is one.
class captureWriter final : public lib::Writer {
 public:
  explicit captureWriter(lineForwarder* fwd) : fwd_(fwd) {}
  lib::Error Write(std::string_view s) override {
    if (fwd_) (void)fwd_->Write(s);
    if (!cut_ && head_.size() + s.size() <= kCaptureLimit) {
      head_.append(s);
      return {};
    }
    if (!cut_) {
      std::size_t room = kCaptureLimit - head_.size();
      // Keep whole lines in the head where one ends within the room.
      std::size_t nl = s.substr(0, room).rfind('\n');
      std::size_t take = nl == std::string_view::npos ? 0 : nl + 1;
      head_.append(s.substr(0, take));
      s.remove_prefix(take);
      cut_ = true;
    }
    for (char c : s) {
      partial_ += c;
      if (c == '\n') {
        tail_.push_back(std::move(partial_));
        partial_.clear();
        if (tail_.size() > 200) tail_.pop_front();
      }
    }
    return {};
  }
  std::string Text() const {
    if (!cut_) return head_;
    std::string out = head_;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[output cut]\n";
    for (const auto& l : tail_) out += l;
    return out + partial_;
  }

 private:
  lineForwarder* fwd_;
  std::string head_;
  bool cut_ = false;
  std::deque<std::string> tail_;
  std::string partial_;
};

}  // namespace

void withRunnerLock(const std::function<void()>& fn) {
  std::lock_guard lock(runnerLock());
  fn();
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && !(static_cast<unsigned char>(s[j]) >= 64 && static_cast<unsigned char>(s[j]) <= 126)) ++j;
      if (j < s.size()) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string stripControl(std::string_view s) {
  std::string text(s);
  for (char& c : text)
    if (c == '\r') c = '\n';
  // Whole sequences go, not their escape byte alone: a card must never show "[1m".
  return lib::PlainText(text);
}

lib::Error lineForwarder::Write(std::string_view s) {
  std::string text(s);
  for (char& c : text)
    if (c == '\r') c = '\n';
  partial_ += text;
  std::size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    std::string line(lib::TrimSpace(lib::PlainText(std::string_view(partial_).substr(0, nl))));
    partial_.erase(0, nl + 1);
    if (!line.empty() && onLine_) onLine_(line);
  }
  return {};
}

std::pair<std::string, std::string> registryFailure(const registry::RequestError& e) {
  std::string code(lib::TrimSpace(e.Code));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (code == "FORBIDDEN")
    return {"KQ-INST-FORBIDDEN", "Check your plan's entitlements under Usage, or pick a different variant."};
  if (code == "NOT_FOUND")
    return {"KQ-REG-404", "Try the latest channel, and set a platform if the package is platform-specific."};
  if (code == "RATE_LIMITED") return {"KQ-REG-429", "Wait a moment and try again."};
  if (code == "UNAUTHORIZED") return {"KQ-AUTH-001", "tessarin login"};
  if (e.HTTPStatus >= 500 || code == "INTERNAL_ERROR")
    return {"KQ-REG-500",
            "The registry failed on its side, not your setup. Try again; if it keeps failing, send Tessarin support "
            "the trace ID."};
  return {"KQ-REG-000", ""};
}

std::string registryFailureDetail(const registry::RequestError& e) {
  std::vector<std::string> lines;
  if (e.HTTPStatus > 0) {
    std::string code(lib::TrimSpace(e.Code));
    lines.push_back(fmt::format("HTTP {} · {}", e.HTTPStatus, code.empty() ? "UNKNOWN" : code));
  }
  if (!e.TraceID.empty() && !lib::EqualFold(e.TraceID, "unknown")) lines.push_back("Trace ID: " + e.TraceID);
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

tui::ActionResult tuiErrorResult(const std::string& title, const lib::Error& err, const std::string& output) {
  tui::ActionResult r;
  r.Title = title;
  r.Log = output;
  auto coded = [&](const std::string& code, const std::string& t, const std::string& detail, const std::string& hint) {
    r.Code = code;
    r.ErrText = t;
    r.Body = detail;
    std::tie(r.Hint, r.Goto) = tuiHint(hint);
  };
  if (const auto* ce = err.As<CLIError>()) {
    coded(ce->Code, ce->Title, ce->Detail, ce->Hint);
  } else if (const auto* ae = err.As<APIError>()) {
    coded(ae->Code, ae->Title, ae->Detail, ae->Hint);
  } else if (const auto* re = err.As<registry::RequestError>()) {
    auto [code, hint] = registryFailure(*re);
    coded(code, registry::userFacingRequestError(*re), registryFailureDetail(*re), hint);
  } else {
    r.ErrText = ui::SafeErr(err);
  }
  return r;
}

namespace {
std::stop_token& runStop() {
  thread_local std::stop_token t;
  return t;
}
}  // namespace

std::stop_token runnerStop() { return runStop(); }

tui::ActionResult tuiRunCommandActionOn(lib::cmd::Command& cmd, const std::string& title, std::stop_token ctx,
                                        const tui::LineFn& on_line, const RunFn& run) {
  std::lock_guard lock(runnerLock());
  // Everything swapped is put back by this guard, in the reverse order, on every way
  // out; the lock is released after it.
  struct Restore {
    bool quiet;
    std::string format;
    std::shared_ptr<ui::UI> ui;
    lib::LogSink log;
    ~Restore() {
      (void)lib::SetLogSink(std::move(log));
      Opts().quiet = quiet;
      Opts().format = format;
      (void)ui::SetCurrent(std::move(ui));
    }
  };
  // The capture and the UI over it live together: a thread that took the UI (ui::Hold)
  // while this run had it keeps both alive after the run has put the old UI back.
  struct Bundle {
    explicit Bundle(const tui::LineFn& on_line)
        : fwd(on_line ? std::make_unique<lineForwarder>(on_line) : nullptr),
          capture(fwd.get()),
          ui(capture, capture, true, false, false) {}
    std::unique_ptr<lineForwarder> fwd;
    captureWriter capture;
    ui::UI ui;
  };
  auto bundle = std::make_shared<Bundle>(on_line);
  captureWriter& capture = bundle->capture;
  Restore restore{Opts().quiet, Opts().format, nullptr, {}};
  Opts().quiet = true;
  Opts().format = "text";
  restore.log = lib::SetLogSink([](std::string_view) {});
  restore.ui = ui::SetCurrent(std::shared_ptr<ui::UI>(bundle, &bundle->ui));
  cmd.SetOut(&capture);
  cmd.SetErr(&capture);
  // Run functions that take a context watch the one they were given; commands that
  // only know signals read this one.
  struct Context {
    std::stop_token saved;
    explicit Context(std::stop_token now) : saved(std::exchange(runStop(), std::move(now))) {}
    ~Context() { runStop() = std::move(saved); }
  } context{ctx};

  lib::Error err;
  try {
    err = run(cmd);
  } catch (const std::exception& e) {
    err = lib::Err(std::string("the command stopped on an internal error: ") + e.what());
  } catch (...) {
    err = lib::Err("the command stopped on an internal error");
  }
  std::string output(lib::TrimSpace(stripControl(capture.Text())));
  if (err) return tuiErrorResult(title, err, output);
  tui::ActionResult r;
  r.Title = title;
  r.OK = true;
  r.Body = output.empty() ? title + " complete." : output;
  return r;
}

}  // namespace cli
