#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "generator/generator.h"
#include "generator/queue.h"
#include "lib/duration.h"
#include "lib/log.h"
#include "lib/text.h"
#include "mockstream/mockstream.h"
#include "recorder/recorder.h"
#include "transport/dispatcher.h"
#include "transport/origin.h"
#include "transport/queue.h"
#include "transport/sse_server.h"
#include "transport/udp_server.h"
#include "transport/websocket_server.h"
#include "webview/webview.h"

namespace mockstream {

Options WithDefaults(Options o) {
  if (o.host.empty()) o.host = "127.0.0.1";
  if (o.port == 0) o.port = 8787;
  if (o.scenario.empty()) o.scenario = "baseline";
  if (o.rate.empty()) o.rate = "50hz";
  if (o.seed == 0) {
    o.seed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  if (o.vendor.empty()) o.vendor = "whoop";
  return o;
}

bool IsLoopbackHost(std::string_view host) {
  return lib::EqualFold(host, "localhost") || transport::IsLoopbackIP(host);
}

lib::Error CheckDuration(std::string_view text) {
  if (text.empty() || text == "unlimited") return {};
  auto d = lib::ParseDuration(text);
  if (!d) return d.error();
  if (d->count() < 0) return lib::Err(fmt::format("duration {} is negative", lib::Quote(text)));
  return {};
}

namespace {

using std::chrono::steady_clock;
using transport::Payload;

// A thread of the run that can be waited for with a time limit.
class Task {
 public:
  explicit Task(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Task() { Join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool WaitUntil(steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

bool IsUnspecifiedHost(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

bool IsCancellation(const lib::Error& e) {
  return e.Matches(transport::Cancelled()) || e.Matches(generator::Cancelled());
}

// One run. Its members are declared in the order they are needed, so that the tasks,
// declared last, are stopped and joined (in the destructor) before anything they use
// goes away.
class Runner {
 public:
  Runner(std::stop_token caller, Options options, Reporter* reporter, const ReadyCallback& ready, const Deps& deps)
      : caller_(std::move(caller)), o_(WithDefaults(std::move(options))), reporter_(reporter), ready_(ready),
        deps_(deps) {}
  ~Runner() { Shutdown(); }

  lib::Error Run();

 private:
  lib::Error Wire();
  lib::Error WaitReady();
  void StartServer(const std::string& name, std::function<lib::Error()> serve);
  void Forward();
  // Lets the payloads still queued reach their receivers; false when that took too long.
  bool Drain();
  void Shutdown();
  void Done(bool before_ready) {
    if (!reporter_) return;
    reporter_->Done(DoneEvent{.scenario = scenario_name_,
                              .vendor = o_.vendor,
                              .events = before_ready ? 0 : payloads_forwarded_.load(),
                              .elapsed = steady_clock::now() - start_,
                              .interrupted = before_ready || caller_.stop_requested(),
                              .before_ready = before_ready});
  }
  Task& Spawn(std::function<void()> body) { return *tasks_.emplace_back(std::make_unique<Task>(std::move(body))); }

  std::stop_token caller_;
  Options o_;
  Reporter* reporter_;
  const ReadyCallback& ready_;
  const Deps& deps_;

  std::string scenario_name_;
  std::shared_ptr<scenario::Registry> registry_;
  std::shared_ptr<generator::Generator> gen_;
  std::shared_ptr<generator::Ticker> ticker_;
  std::shared_ptr<Live> live_;

  generator::Queue<std::string> payloads_{100};
  transport::Queue<Payload> source_{100};
  transport::Queue<Payload> dashboard_queue_{200};
  transport::Queue<lib::Error> server_errors_{4};
  transport::Dispatcher dispatcher_{source_, 100};
  generator::Queue<generator::Event> samples_{1024};

  std::shared_ptr<transport::WebSocketServer> ws_;
  std::shared_ptr<transport::SSEServer> sse_;
  std::shared_ptr<transport::UDPServer> udp_;
  std::shared_ptr<webview::Server> dashboard_;
  std::string dashboard_url_;

  std::unique_ptr<recorder::Recorder> out_;
  std::mutex out_mu_;
  lib::Error out_error_;  // the first failed write of the --out recording

  std::atomic<std::int64_t> payloads_forwarded_{0};
  steady_clock::time_point start_;

  // gen_stop_ ends the generator and the live view: when the caller stops the run or
  // the scenario is over. run_stop_ ends the servers and the payload pipeline, once the
  // payloads under way have been delivered (or at any return).
  std::stop_source gen_stop_;
  std::stop_source run_stop_;
  std::optional<std::stop_callback<std::function<void()>>> caller_link_;

  std::list<std::unique_ptr<Task>> server_tasks_;
  std::list<std::unique_ptr<Task>> tasks_;
  Task* forwarder_ = nullptr;
  Task* dispatcher_task_ = nullptr;
  std::vector<Task*> receivers_;
  bool shut_down_ = false;
};

lib::Error Runner::Wire() {
  if (lib::Error err = CheckDuration(o_.duration)) return lib::WrapWith("invalid duration", err);

  auto reg = deps_.load_scenarios ? deps_.load_scenarios() : scenario::LoadScenarios();
  if (!reg) return lib::WrapWith("failed to load scenarios", reg.error());
  registry_ = *reg;
  auto sc = registry_->Get(o_.scenario);
  if (!sc) {
    return deps_.unknown_scenario ? deps_.unknown_scenario(o_.scenario, *registry_) : ScenarioNotFound(o_.scenario);
  }
  // The registry's own record: the override holds for this scenario for the whole
  // run, also after the live controller switched away and back.
  if (!o_.duration.empty()) (*sc)->duration = o_.duration;
  scenario_name_ = (*sc)->name;
  auto engine = scenario::NewEngine(*sc);

  auto interval = scenario::ParseTickRate(o_.rate);
  if (!interval) return lib::WrapWith("invalid rate", interval.error());

  generator::GeneratorConfig cfg{.seed = o_.seed,
                                 .tick_period = *interval,
                                 .source_type = "wearable",
                                 .source_id = "mock-watch-01",
                                 .source_side = std::nullopt,
                                 .vendor = o_.vendor};
  auto gen = generator::NewGenerator(engine, cfg);
  if (!gen) return lib::WrapWith("generator error", gen.error());
  gen_ = std::move(*gen);

  ws_ = std::make_shared<transport::WebSocketServer>(o_.host, o_.port);
  sse_ = std::make_shared<transport::SSEServer>(o_.host, o_.port + 1);
  udp_ = std::make_shared<transport::UDPServer>(o_.host, o_.port + 2);

  // The generator waits for its ticks on its own thread, through the live pause.
  ticker_ = std::make_shared<generator::Ticker>(*interval, generator::Ticker::Mode::kOnCaller);
  // Weak: the WebSocket server holds the controller through its control handler, and
  // once the run is over the servers are gone and count no clients.
  auto clients = [ws = std::weak_ptr(ws_), sse = std::weak_ptr(sse_), udp = std::weak_ptr(udp_)] {
    telemetry::Clients c;
    if (auto s = ws.lock()) c.WS = s->GetClientCount();
    if (auto s = sse.lock()) c.SSE = s->GetClientCount();
    if (auto s = udp.lock()) c.UDP = s->GetClientCount();
    return c;
  };
  live_ = std::make_shared<Live>(gen_, registry_, ticker_, clients, scenario_name_, o_.vendor, o_.rate, deps_.live);
  if (lib::Error err = ws_->Handle("/control/", ControlHandler(live_))) return err;
  return {};
}

void Runner::StartServer(const std::string& name, std::function<lib::Error()> serve) {
  server_tasks_.push_back(std::make_unique<Task>([this, name, serve = std::move(serve)] {
    lib::Error err = serve();
    if (!err || IsCancellation(err)) return;
    lib::Logf("{} error: {}", name, err.Message());
    server_errors_.TryPush(lib::WrapWith(name, err));
  }));
}

lib::Error Runner::WaitReady() {
  transport::Ready* signals[] = {&ws_->Ready(), &sse_->Ready(), &udp_->Ready()};
  const std::stop_token stop = gen_stop_.get_token();
  for (transport::Ready* ready : signals) {
    const auto deadline = steady_clock::now() + deps_.ready_timeout;
    while (!ready->Wait(std::chrono::milliseconds(10), stop)) {
      if (stop.stop_requested()) return {};
      if (std::optional<lib::Error> err = server_errors_.TryPop()) return BindError(o_.port, *err);
      if (steady_clock::now() >= deadline) {
        return lib::Err(fmt::format("mock stream did not start listening within {}",
                                    lib::FormatDuration(deps_.ready_timeout)));
      }
    }
  }
  // A server that failed right after its neighbour became ready.
  if (std::optional<lib::Error> err = server_errors_.TryPop()) return BindError(o_.port, *err);
  return {};
}

void Runner::Forward() {
  const std::stop_token stop = run_stop_.get_token();
  auto forward = [&](std::string&& p) {
    payloads_forwarded_.fetch_add(1, std::memory_order_relaxed);
    if (o_.web && !p.empty()) {
      auto envelope = WebEvent(p, live_->LatestValues(), std::chrono::system_clock::now());
      if (envelope) dashboard_queue_.TryPush(Payload(std::move(envelope).value()));
    }
    return source_.Push(Payload(std::move(p)), stop);
  };
  // Payloads go on in small bursts: after handing on what is queued the forwarder rests
  // a moment, so that a busy stream reaches each client's writer several frames at a
  // time, which it sends in one write, instead of one system call per frame and
  // client. A payload that comes to an idle stream goes on at once.
  while (std::optional<std::string> p = payloads_.Pop(stop)) {
    bool ok = forward(std::move(*p));
    while (ok) {
      p = payloads_.TryPop();
      if (!p) break;
      ok = forward(std::move(*p));
    }
    if (!ok) break;
    (void)generator::SleepFor(deps_.forward_rest, stop);
  }
  source_.Close();
}

bool Runner::Drain() {
  const auto deadline = steady_clock::now() + deps_.drain_timeout;
  if (forwarder_ && !forwarder_->WaitUntil(deadline)) return false;
  if (dispatcher_task_ && !dispatcher_task_->WaitUntil(deadline)) return false;
  for (Task* t : receivers_) {
    if (!t->WaitUntil(deadline)) return false;
  }
  return true;
}

lib::Error Runner::Run() {
  if (lib::Error err = Wire()) return err;

  if (reporter_) {
    reporter_->Started(StartedEvent{.scenario = scenario_name_,
                                    .vendor = o_.vendor,
                                    .host = o_.host,
                                    .port = o_.port,
                                    .rate = o_.rate,
                                    .seed = o_.seed,
                                    .duration = o_.duration});
    if (!IsLoopbackHost(o_.host)) {
      reporter_->Warning(fmt::format(
          "the mock stream listens on {}, which is not a loopback address: other machines on the network can read "
          "the stream and use its live control",
          o_.host));
    }
  }

  start_ = steady_clock::now();
  caller_link_.emplace(caller_, std::function<void()>([this] { gen_stop_.request_stop(); }));
  const std::stop_token run = run_stop_.get_token();
  const std::stop_token gen = gen_stop_.get_token();

  StartServer("WS", [this, run] { return ws_->Start(run); });
  StartServer("SSE", [this, run] { return sse_->Start(run); });
  StartServer("UDP", [this, run] { return udp_->Start(run); });

  if (o_.web) {
    auto sock = BindDashboard(o_.host, o_.web_port, o_.port);
    if (!sock) return sock.error();
    const int port = sock->port;
    // On an address of every interface the page asks the browser for the relay under
    // the name it was opened with; "ws://0.0.0.0:…" works in no browser elsewhere.
    std::string relay = IsUnspecifiedHost(o_.host) ? std::string() : StreamURL("ws", o_.host, port, "/ws");
    dashboard_ = std::make_shared<webview::Server>(o_.host, port, relay, o_.vendor, std::move(sock->listener));
    StartServer("Dashboard", [this, run] { return dashboard_->Start(run); });
    Spawn([this, run] { dashboard_->BroadcastFromChannel(run, dashboard_queue_); });
    dashboard_url_ = StreamURL("http", o_.host == "0.0.0.0" ? "127.0.0.1" : o_.host, port);
  }

  if (lib::Error err = WaitReady()) return err;
  if (gen.stop_requested()) {
    Done(/*before_ready=*/true);
    return {};
  }

  const std::string ws_url = StreamURL("ws", o_.host, o_.port, "/zxi");
  const std::string sse_url = StreamURL("http", o_.host, o_.port + 1, "/zxi/sse");
  const std::string udp_url = StreamURL("udp", o_.host, o_.port + 2);
  if (ready_) {
    ready_(MockInfo{.Scenario = scenario_name_,
                    .Vendor = o_.vendor,
                    .Duration = o_.duration,
                    .WebSocketURL = ws_url,
                    .SSEURL = sse_url,
                    .UDPURL = udp_url,
                    .DashboardURL = dashboard_url_,
                    .Live = live_});
  }
  if (reporter_) {
    reporter_->Ready(ReadyEvent{.scenario = scenario_name_,
                                .vendor = o_.vendor,
                                .rate = o_.rate,
                                .duration = o_.duration,
                                .host = o_.host,
                                .port = o_.port,
                                .ws_url = ws_url,
                                .sse_url = sse_url,
                                .udp_url = udp_url,
                                .dashboard_url = dashboard_url_,
                                .out = o_.out});
  }
  if (o_.web && !dashboard_url_.empty() && deps_.open_browser) {
    Spawn([this, run, url = dashboard_url_] { deps_.open_browser(url, run); });
  }

  // Subscribed before the dispatcher starts, so none of them misses the first payload.
  auto ws_sub = dispatcher_.Subscribe();
  auto sse_sub = dispatcher_.Subscribe();
  auto udp_sub = dispatcher_.Subscribe();
  receivers_.push_back(&Spawn([this, run, ws_sub] { (void)ws_->BroadcastFromChannel(run, *ws_sub); }));
  receivers_.push_back(&Spawn([this, run, sse_sub] { (void)sse_->BroadcastFromChannel(run, *sse_sub); }));
  receivers_.push_back(&Spawn([this, run, udp_sub] { (void)udp_->BroadcastFromChannel(run, *udp_sub); }));

  if (!o_.out.empty()) {
    auto rec = recorder::NewRecorder(o_.out);
    if (!rec) return lib::WrapWith(fmt::format("failed to create recorder for --out {}", lib::Quote(o_.out)), rec.error());
    out_ = std::move(*rec);
    auto sub = dispatcher_.Subscribe();
    receivers_.push_back(&Spawn([this, run, sub] {
      while (std::optional<Payload> p = sub->Pop(run)) {
        if (lib::Error err = out_->Record(p->View())) {
          lib::Logf("Recorder error: {}", err.Message());
          std::lock_guard lock(out_mu_);
          out_error_ = err;
          break;
        }
      }
      dispatcher_.Unsubscribe(sub);
    }));
  }

  if (reporter_) {
    reporter_->Streaming(run, [ws = ws_, sse = sse_, udp = udp_]() -> std::int64_t {
      return ws->GetClientCount() + sse->GetClientCount() + udp->GetClientCount();
    });
  }

  live_->Attach([this] { return dispatcher_.Subscribe(); },
                [this](const Subscription& s) { dispatcher_.Unsubscribe(s); }, run);
  dispatcher_task_ = &Spawn([this, run] { dispatcher_.Run(run); });
  forwarder_ = &Spawn([this] { Forward(); });
  Spawn([this, gen] { live_->Consume(gen, samples_); });
  Spawn([this, gen] { live_->Sample(gen); });

  lib::Error gen_err =
      gen_->Generate(gen, [this](std::stop_token stop) { return live_->NextTick(stop); }, &samples_, &payloads_);

  // The end of the run: the generator is done, so is the live view; what is still
  // queued between the generator and the receivers is delivered before the count is
  // read and the --out file closed, so both are complete.
  gen_stop_.request_stop();
  samples_.Close();
  if (gen_err && !IsCancellation(gen_err)) return lib::WrapWith("generator error", gen_err);
  payloads_.Close();
  if (!Drain()) lib::Logf("Mock stream: payloads still queued after {} were dropped", lib::FormatDuration(deps_.drain_timeout));
  run_stop_.request_stop();

  if (out_) {
    lib::Error err;
    {
      std::lock_guard lock(out_mu_);
      err = out_error_;
    }
    for (Task* t : receivers_) t->Join();
    if (lib::Error close_err = out_->Close(); !err) err = close_err;
    if (err) return lib::WrapWith(fmt::format("failed to write --out {}", lib::Quote(o_.out)), err);
  }
  Done(/*before_ready=*/false);
  return {};
}

void Runner::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  caller_link_.reset();
  gen_stop_.request_stop();
  run_stop_.request_stop();
  for (auto& t : server_tasks_) t->Join();
  for (auto& t : tasks_) t->Join();
  if (live_) live_->Detach();
  if (out_) (void)out_->Close();
  if (ticker_) ticker_->Stop();
}

}  // namespace

lib::Error Run(std::stop_token stop, const Options& options, Reporter* reporter, const ReadyCallback& ready,
               const Deps& deps) {
  Runner runner(std::move(stop), options, reporter, ready, deps);
  return runner.Run();
}

}  // namespace mockstream
