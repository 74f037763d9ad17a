// tessarin mock replay: an NDJSON recording served over WebSocket, paced by its time
// stamps.
#include <fmt/format.h>

#include <thread>

#include "cli/events.h"
#include "commands/mock/mock.h"
#include "cli/prerun.h"
#include "cli/tui_runner.h"
#include "generator/queue.h"
#include "lib/log.h"
#include "lib/signals.h"
#include "recorder/recorder.h"
#include "transport/websocket_server.h"
#include "ui/global.h"

namespace mockcmd {
using namespace cli;

namespace {

using namespace std::chrono_literals;

// Serves a recording to WebSocket clients at its recorded pace. The command's thread runs the
// passes and feeds text lines into one queue; a forwarder turns each into a payload on a second
// queue, and a broadcaster sends from there, while the server listens on a thread of its own. No
// pass starts before the server reports that it is listening. One stop source, tripped by a
// signal, by the full-screen interface or by leaving the function, is shared by the stages. On a
// normal end the queues are closed from the front, so each stage can finish what it holds.
struct ReplayOptions {
  std::string in;
  double speed = 1;
  bool loop = false;
  std::string host;
  int port = 8787;
};

ReplayOptions& replayOpts() {
  static ReplayOptions o;
  return o;
}

constexpr auto kListenLimit = 10s;
// Between two passes over a recording of at most one line, which has no spacing of
// its own: without it a looped replay would resend that line as fast as it can.
constexpr auto kShortPassPause = 100ms;

// The generator side and the transport side each have their own cancel error; both mean a
// requested stop rather than a failure.
bool cancelled(const lib::Error& err) {
  return err.Matches(generator::Cancelled()) || err.Matches(transport::Cancelled());
}

lib::Error runReplay(lib::cmd::Command& c, const lib::cmd::Args&) {
  // First, so that every task started below inherits the blocked signals.
  lib::InterruptWatcher watcher;
  ReplayOptions o = replayOpts();
  lib::cmd::FlagSet& flags = c.LocalFlagsOwn();
  const Settings& st = CurrentSettings();
  if (st.project && st.project->mock) {
    const config::MockConfig& m = *st.project->mock;
    if (m.port && !flags.Changed("port")) o.port = *m.port;
    if (m.host && !flags.Changed("host")) o.host = *m.host;
  }

  // Passes are run here one by one, so that a short recording can be spaced out.
  recorder::Replayer replayer = recorder::NewReplayer(o.in, o.speed, false);
  // Counting first makes an unreadable file fail before the server is started. The count also
  // decides whether looped passes need a pause.
  auto records = replayer.CountEvents();
  if (!records) return lib::WrapWith("failed to read recording", records.error());

  transport::Queue<transport::Payload> payloads(100);
  transport::WebSocketServer server(o.host, o.port);

  std::stop_source run;
  std::stop_callback on_signal(watcher.Token(), [&run] {
    lib::Logf("\nReceived interrupt signal, shutting down...");
    run.request_stop();
  });
  // Inside the full-screen interface the run ends when the interface stops it.
  std::stop_callback on_stop(runnerStop(), [&run] { run.request_stop(); });

  const auto start = std::chrono::steady_clock::now();
  EventEmitter* em = Emitter();
  if (em != nullptr) {
    em->Started({{"file", o.in},
                 {"records", *records},
                 {"speed", o.speed},
                 {"loop", o.loop},
                 {"host", o.host},
                 {"port", o.port}});
  }

  transport::Queue<lib::Error> server_errors(1);
  std::jthread server_task([&] {
    lib::Error err = server.Start(run.get_token());
    if (err && !cancelled(err)) (void)server_errors.TryPush(err);
  });
  // Whatever way the run ends, the server stops with it.
  struct StopOnExit {
    // Destroyed before server_task, because it is declared after it. The server watches run, not
    // the jthread's own token, so without this an early return would block in the thread's join.
    std::stop_source& s;
    ~StopOnExit() { s.request_stop(); }
  } stop_on_exit{run};

  const auto listen_deadline = std::chrono::steady_clock::now() + kListenLimit;
  // An error is looked for first, so a server that failed to start is reported instead of running
  // into the deadline. The wait is cut into 20 ms steps so that each of the four conditions is
  // looked at again soon.
  for (;;) {
    if (auto err = server_errors.TryPop()) return lib::WrapWith("WebSocket server error", *err);
    if (server.Ready().IsSet()) break;
    if (std::chrono::steady_clock::now() >= listen_deadline) {
      return lib::Err("WebSocket server did not start listening within 10s");
    }
    if (run.stop_requested()) break;
    (void)server.Ready().Wait(20ms, run.get_token());
  }
  if (!server.Ready().IsSet()) {
    // A signal came before the server listened: nothing was served.
    if (em != nullptr) {
      em->Done({{"file", o.in},
                {"records", *records},
                {"events", 0},
                {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start).count()},
                {"interrupted", true}});
    }
    return {};
  }

  const std::string ws_url = server.GetAddress();
  // Filled only in text mode, since the Done event has no field for the peak.
  std::optional<PeakClients> peak;
  if (em != nullptr) {
    em->Ready({{"url", ws_url}, {"ws_url", ws_url}, {"port", server.Port()}, {"file", o.in}, {"records", *records}});
  } else {
    mockRender(&c.OutOrStdout(), replayDoc(o.in, *records, o.loop, o.host, server.Port(), ws_url, o.speed));
    peak.emplace(run.get_token(), [&server] { return static_cast<std::int64_t>(server.GetClientCount()); });
  }

  std::jthread broadcaster([&] {
    lib::Error err = server.BroadcastFromChannel(run.get_token(), payloads);
    if (err && !cancelled(err)) lib::Logf("Broadcast error: {}", err.Message());
  });

  generator::Queue<std::string> lines(100);
  std::atomic<std::int64_t> sent{0};
  std::jthread forwarder([&] {
    // Pop takes no stop token, so this goes on until lines is closed and empty. After a stop it
    // keeps taking lines out, which keeps the replayer from being held up by a full queue.
    while (auto line = lines.Pop()) {
      // A line the run can no longer send is dropped, not counted.
      if (payloads.Push(transport::Payload(std::move(*line)), run.get_token())) sent.fetch_add(1);
    }
    payloads.Close();
  });

  lib::Error replay_err;
  for (bool first = true;; first = false) {
    // With one record and --loop, at least 100 ms lie between two passes; with two or more the
    // next pass follows at once. A pause cut short by a stop counts as cancelled.
    if (!first && *records <= 1 && !generator::SleepFor(kShortPassPause, run.get_token())) {
      replay_err = generator::Cancelled();
      break;
    }
    replay_err = replayer.Replay(run.get_token(), lines);
    if (replay_err || !o.loop) break;
    // A stop can arrive just as a pass ends without error; this check keeps another pass from
    // starting.
    if (run.stop_requested()) {
      replay_err = generator::Cancelled();
      break;
    }
  }
  // The order matters: closing lines ends the forwarder, which closes payloads, which ends the
  // broadcaster. Joining either thread before the close would wait for an end that hasn't been
  // signalled.
  lines.Close();
  forwarder.join();
  broadcaster.join();
  if (replay_err && !cancelled(replay_err)) return lib::WrapWith("replay error", replay_err);

  const bool interrupted = watcher.Signal() != 0 || runnerStop().stop_requested();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (em != nullptr) {
    em->Done({{"file", o.in},
              {"records", *records},
              {"events", sent.load()},
              {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
              {"interrupted", interrupted}});
  } else {
    std::int64_t most = peak ? peak->Peak() : 0;
    mockFinish(&c.OutOrStdout(), mockOutcome(interrupted ? "Stopped after" : "Replayed in", elapsed, sent.load(), most));
  }
  return {};
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newMockReplayCmd() {
  auto c = std::make_unique<lib::cmd::Command>("replay", "Replay a recorded mock session");
  c->long_help =
      "Reads a recording made with tessarin mock record (or tessarin mock start --out)\n"
      "and serves its events over WebSocket on --port, with the original timing scaled\n"
      "by --speed. Use it to run the same session against your app again and again.\n"
      "Needs no login and no network. Press Ctrl+C to stop.\n\n"
      "Host and port fall back to the mock section of .tessarin/config.yaml when you\n"
      "do not pass them.";
  c->example =
      "  # Replay a recording once\n"
      "  tessarin mock replay --in workout.ndjson\n\n"
      "  # Replay at double speed, forever\n"
      "  tessarin mock replay --in workout.ndjson --speed 2 --loop";
  c->annotations["events"] = "stream";
  // Bound to the same static object that runReplay copies, so parsing has to come before the run.
  ReplayOptions& o = replayOpts();
  lib::cmd::FlagSet& f = c->LocalFlagsOwn();
  f.String(&o.in, "in", "", "", "Recorded NDJSON file to replay (required)")
      .annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
  f.Float64(&o.speed, "speed", "", 1, "Playback speed multiplier (2 is twice as fast)");
  f.Bool(&o.loop, "loop", "", false, "Restart from the beginning when the recording ends");
  f.String(&o.host, "host", "", "127.0.0.1", "Address to bind to");
  f.Int(&o.port, "port", "", 8787, "Port to listen on");
  c->run = runReplay;
  return c;
}

}  // namespace mockcmd
