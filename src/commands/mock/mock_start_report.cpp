// How a mock stream reports in this frame, and its coded errors as the frame's own.
#include <chrono>

#include "cli/errors.h"
#include "cli/events.h"
#include "commands/mock/mock.h"
#include "commands/mock/mock_start.h"
#include "ui/global.h"

namespace mockcmd {
using namespace cli;

namespace {

// Drops the fraction instead of rounding: an elapsed time of 2,345,678,901 ns becomes 2345, the
// duration_ms of the done event.
std::int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Reports a run in one of two forms. With an emitter, Started, Ready and Done become events;
// without one, Ready and Done write documents to the writer. The form is fixed at construction,
// because em_ is never reassigned.
class StartReporter final : public mockstream::Reporter {
 public:
  StartReporter(EventEmitter* em, lib::Writer* w) : em_(em), w_(w) {}

  void Started(const mockstream::StartedEvent& e) override {
    if (!em_) return;
    em_->Started({{"scenario", e.scenario},
                  {"vendor", e.vendor},
                  {"host", e.host},
                  {"port", e.port},
                  {"rate", e.rate},
                  {"seed", e.seed},
                  {"duration", e.duration}});
  }

  // On standard error in both output forms, so the event stream stays as it is.
  void Warning(const std::string& text) override {
    // With no current UI the warning is dropped.
    if (ui::UI* u = ui::Current()) u->Warnf("{}", text);
  }

  void Ready(const mockstream::ReadyEvent& e) override {
    if (em_) {
      Fields f{{"url", e.ws_url},
               {"ws_url", e.ws_url},
               {"sse_url", e.sse_url},
               {"udp_url", e.udp_url},
               {"port", e.port},
               {"scenario", e.scenario},
               {"vendor", e.vendor}};
      // The key is left out, not sent empty, so its presence alone tells a reader that a dashboard
      // runs.
      if (!e.dashboard_url.empty()) f["dashboard_url"] = e.dashboard_url;
      em_->Ready(f);
      return;
    }
    mockRender(w_, mockStartDoc(MockStartInfo{.scenario = e.scenario,
                                              .vendor = e.vendor,
                                              .rate = e.rate,
                                              .duration = e.duration,
                                              .port = e.port,
                                              .host = e.host,
                                              .ws_url = e.ws_url,
                                              .sse_url = e.sse_url,
                                              .udp_addr = e.udp_url,
                                              .dashboard_url = e.dashboard_url,
                                              .recording = e.out}));
  }

  void Streaming(std::stop_token run, std::function<std::int64_t()> clients) override {
    // The peak is used only by the closing document, so no counting starts when events are emitted
    // or there is no writer.
    if (em_ || !w_) return;
    peak_ = std::make_unique<PeakClients>(std::move(run), std::move(clients));
  }

  void Done(const mockstream::DoneEvent& e) override {
    if (em_) {
      // This branch comes before the before_ready check, so an event reader gets its done event
      // even when the run stopped while starting.
      em_->Done({{"scenario", e.scenario},
                 {"vendor", e.vendor},
                 {"events", e.events},
                 {"duration_ms", WholeMillis(e.elapsed)},
                 {"interrupted", e.interrupted}});
      return;
    }
    // Stopped before the stream was ready: nothing was shown, nothing to sum up.
    if (e.before_ready) return;
    // peak_ is still null if Streaming was not called, and the count is then 0.
    mockFinish(w_, mockOutcome("Stopped after", e.elapsed, e.events, peak_ ? peak_->Peak() : 0));
  }

 private:
  // Neither pointer is owned here, so the emitter and the writer must outlive the reporter.
  EventEmitter* em_;
  lib::Writer* w_;
  std::unique_ptr<PeakClients> peak_;
};

}  // namespace

std::unique_ptr<mockstream::Reporter> newMockStartReporter(lib::Writer* w) {
  // The emitter is looked up once, here: one installed later does not change a reporter that
  // already exists.
  return std::make_unique<StartReporter>(Emitter(), w);
}

}  // namespace mockcmd
