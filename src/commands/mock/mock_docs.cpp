// What the streaming mock commands print in text output: their start documents,
// their one-line outcomes, and the small texts these are made of.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "commands/mock/mock.h"
#include "lib/duration.h"
#include "lib/log.h"
#include "lib/text.h"
#include "ui/global.h"
#include "ui/textfmt.h"

namespace mockcmd {
using namespace cli;

namespace {

using std::chrono::nanoseconds;

// Only exactly 1 takes the singular, so 0 gives "0 clients". Digits are not grouped here, unlike
// in eventCount.
std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string joinParts(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, " · ")); }

// Rounds to a multiple of m, halves away from zero.
nanoseconds roundTo(nanoseconds d, nanoseconds m) {
  // Division drops the remainder, and doubling it tells whether at least half a step was lost: 995
  // ms in steps of 10 ms gives 99 with 5 ms left, and 5 + 5 reaches 10, so the result is 1 s.
  auto q = d / m;
  auto r = d % m;
  if (r + r >= m) ++q;
  return q * m;
}

}  // namespace

void mockRender(lib::Writer* w, const ui::Doc& doc) {
  if (w == nullptr) return;
  ui::UI* u = ui::Current();
  if (u != nullptr && u->Quiet()) return;
  std::string text;
  // True for the stream the UI was made over as well as for the UI's own writer, so a command may
  // pass either and still get colours and fitted lines.
  if (u != nullptr && u->IsOut(*w)) {
    text = doc.Render(u->painter(), u->width());
  } else {
    // Any other stream gets no colour and, with width 0, no fitting to a terminal that it is not.
    ui::Painter plain(u != nullptr ? u->Theme() : theme::Theme{}, false, theme::Profile::Ascii);
    text = doc.Render(plain, 0);
  }
  // A failed write is only logged, since the function returns nothing; the calling command carries
  // on.
  if (lib::Error err = w->Write(text + "\n")) lib::Logf("write output: {}", err.Message());
}

void mockFinish(lib::Writer* w, const ui::Block& block) {
  if (w == nullptr) return;
  ui::UI* u = ui::Current();
  // mockRender makes the same check, but only after the line break below would already have been
  // written; without this one a quiet run would print an empty line.
  if (u != nullptr && u->Quiet()) return;
  if (lib::Error err = w->Write("\n")) lib::Logf("write output: {}", err.Message());
  mockRender(w, ui::Doc{block});
}

ui::Doc mockStartDoc(const MockStartInfo& in) {
  std::vector<std::string> detail{in.vendor + " format", scenario::humanRate(in.rate)};
  // An empty duration means the stream has no set end, so the part is left out.
  if (!in.duration.empty()) detail.push_back("stops after " + in.duration);
  ui::Section endpoints{.title = "Endpoints"};
  endpoints.rows.push_back(ui::Row{.label = "WebSocket", .value = in.ws_url, .strong = true});
  endpoints.rows.push_back(ui::Row{.label = "SSE", .value = in.sse_url});
  endpoints.rows.push_back(ui::Row{.label = "UDP", .value = in.udp_addr});
  // The first three endpoints are always listed; the dashboard and the recording add a row only
  // when their text is set.
  if (!in.dashboard_url.empty()) {
    endpoints.rows.push_back(
        ui::Row{.label = "Dashboard", .value = in.dashboard_url, .note = "· opening in your browser"});
  }
  if (!in.recording.empty()) endpoints.rows.push_back(ui::Row{.label = "Recording", .value = in.recording, .path = true});
  return ui::Doc{
      ui::Status{.level = ui::Level::OK, .state = "Streaming " + in.scenario, .detail = joinParts(detail)},
      endpoints,
      ui::Hint{.text = "Connect your app: " + mockstream::examplesCommand(in.host, in.port) + " · Ctrl+C to stop"},
  };
}

ui::Doc recordDoc(const std::string& scenario, const std::string& vendor, const std::string& rate,
                  const std::string& duration, const std::string& out) {
  std::vector<std::string> detail{vendor + " format", scenario::humanRate(rate)};
  if (!duration.empty()) detail.push_back(duration);
  // The shortened path is used in both the status and the replay command of the hint, so the two
  // agree.
  std::string shown = config::relOrPath(out);
  return ui::Doc{
      ui::Status{.level = ui::Level::OK, .state = "Recording " + scenario + " to " + shown, .detail = joinParts(detail)},
      ui::Hint{.text = "Replay it later: tessarin mock replay --in " + shown + " · Ctrl+C to stop early"},
  };
}

ui::Doc replayDoc(const std::string& path, std::int64_t lines, bool loop, const std::string& host, int port,
                  const std::string& ws_url, double speed) {
  std::vector<std::string> detail{plural(lines, "record", "records")};
  // Normal speed goes unmentioned; 2.5 gives "2.5× speed".
  if (speed != 1) detail.push_back(scenario::formatShortest(speed) + "× speed");
  if (loop) detail.push_back("looping");
  ui::Section endpoints{.title = "Endpoints"};
  endpoints.rows.push_back(ui::Row{.label = "WebSocket", .value = ws_url, .strong = true});
  return ui::Doc{
      ui::Status{.level = ui::Level::OK, .state = "Replaying " + config::relOrPath(path), .detail = joinParts(detail)},
      endpoints,
      ui::Hint{.text = "Connect your app: " + mockstream::examplesCommand(host, port) + " · Ctrl+C to stop"},
  };
}

std::string shortDuration(nanoseconds d) {
  using namespace std::chrono_literals;
  // The branch is chosen by the value before rounding, so a result can reach the next unit: 995 ms
  // is rounded in 10 ms steps to "1s", and 59.6 s in whole seconds to "1m0s".
  if (d < 1s) return lib::FormatDuration(roundTo(d, 10ms));
  if (d < 1h) return lib::FormatDuration(roundTo(d, 1s));
  std::string s = lib::FormatDuration(roundTo(d, 1min));
  // Whole minutes always end in "0s" here, and those two characters are cut: 1h2m3s rounds to
  // "1h2m0s" and shows as "1h2m". Shorter values never get this far, so five minutes stays "5m0s".
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  return s;
}

std::string eventCount(std::int64_t n) {
  if (n == 1) return "1 event";
  return ui::Num(static_cast<double>(n)) + " events";
}

ui::Outcome mockOutcome(const std::string& lead, nanoseconds elapsed, std::int64_t events,
                        std::int64_t peak_clients) {
  // The lead must read on into the duration: "Replayed in" with 2500 ms gives "Replayed in 3s".
  return ui::Outcome{.level = ui::Level::OK,
                     .state = lead + " " + shortDuration(elapsed),
                     .detail = eventCount(events) + " · " + plural(peak_clients, "client", "clients")};
}

PeakClients::PeakClients(std::stop_token stop, std::function<std::int64_t()> count) {
  // Passes the caller's stop on to stop_, the one source the thread watches, so the caller and the
  // destructor end it the same way. If the caller's token has already fired, the callback runs
  // right here and the thread takes a single reading.
  link_.emplace(std::move(stop), std::function<void()>([this] { stop_.request_stop(); }));
  // count runs on this thread, so it must be callable from there, and whatever it refers to must
  // outlive this object.
  thread_ = std::jthread([this, count = std::move(count), token = stop_.get_token()] {
    std::mutex mu;
    std::condition_variable_any cv;
    // The mutex guards no data; the condition variable needs a lock to wait with, and nobody else
    // uses either.
    std::unique_lock lock(mu);
    for (;;) {
      std::int64_t n = count ? count() : 0;
      std::int64_t seen = peak_.load();
      // Only ever raises the peak. A failed exchange reloads seen, and the weak form may fail
      // without cause, hence the loop.
      while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
      }
      // The predicate is never true, so the wait ends after 200 ms or as soon as a stop is
      // requested; the token then tells which it was.
      if (cv.wait_for(lock, token, std::chrono::milliseconds(200), [] { return false; }) || token.stop_requested()) {
        return;
      }
    }
  });
}

PeakClients::~PeakClients() {
  // The request wakes the waiting thread at once. The join must come before the members go,
  // because the thread writes to peak_, and the link is dropped while stop_, which its callback
  // uses, still exists.
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  link_.reset();
}

}  // namespace mockcmd
