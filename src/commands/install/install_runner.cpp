// The bounded parallel runner of install and sync, their progress lines, and the renewal
// of expiring download addresses.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cli/errors.h"
#include "commands/install/install.h"
#include "cli/options.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "ui/bytes.h"
#include "ui/global.h"
#include "ui/progress.h"
#include "ui/writer.h"

namespace installcmd {
using namespace cli;

namespace {

std::mutex& PrintMu() {
  static std::mutex mu;
  return mu;
}

bool MachineOutput() { return Opts().format == "json" || Opts().format == "ndjson"; }

}  // namespace

int installJobs() {
  const char* v = std::getenv("TESSARIN_INSTALL_JOBS");
  if (!v) return 4;
  std::string_view s = lib::TrimSpace(v);
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n <= 0) return 4;
  return static_cast<int>(std::min<long long>(n, 16));
}

RunnerThreadStart& runnerThreadStart() {
  static RunnerThreadStart f = [](std::function<void()> body) { return std::jthread(std::move(body)); };
  return f;
}

namespace {

// What a step can still throw (std::bad_alloc above all) becomes the run's error, the
// same coded error the root gives; nothing leaves a worker thread.
lib::Error StepFailure(std::string_view what) {
  CLIError e;
  e.Code = "KQ-CLI-INTERNAL";
  e.Title = "The CLI stopped on an internal error.";
  e.Detail = std::string(what);
  e.Class = ErrorClass::Unknown;
  e.Hint = "Run the command again with --verbose; if it keeps failing, report the command and this message.";
  return e;
}

lib::Error RunStep(const std::function<lib::Error(std::stop_token, int)>& step, std::stop_token tok, int i) noexcept {
  try {
    return step(tok, i);
  } catch (const std::exception& e) {
    return StepFailure(e.what());
  } catch (...) {
    return StepFailure("unknown exception");
  }
}

}  // namespace

lib::Error runParallel(std::stop_token stop, int n, int jobs,
                       const std::function<lib::Error(std::stop_token, int)>& step) {
  if (n <= 0) return {};
  std::stop_source derived;
  std::stop_callback forward(stop, [&derived] { derived.request_stop(); });
  // A pool of at most jobs workers takes the steps in index order: a manifest of
  // thousands of artifacts costs no more threads than one of jobs.
  const int workers = std::min(n, std::max(jobs, 1));
  std::mutex box_mu;
  lib::Error box;
  auto offer = [&](lib::Error err) {
    std::lock_guard lock(box_mu);
    if (!box) {
      box = std::move(err);
      derived.request_stop();
    }
  };
  std::atomic<int> next{0};
  std::atomic<int> completed{0};
  auto work = [&]() noexcept {
    std::stop_token tok = derived.get_token();
    for (;;) {
      if (tok.stop_requested()) return;
      int i = next.fetch_add(1);
      if (i >= n) return;
      if (lib::Error err = RunStep(step, tok, i)) {
        offer(std::move(err));
        return;
      }
      completed.fetch_add(1);
    }
  };
  if (workers == 1) {
    // One at a time needs no thread of its own.
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) {
      try {
        pool.push_back(runnerThreadStart()(work));
      } catch (const std::exception& e) {
        // The workers already started finish the step they hold and take no more.
        offer(NewTransientError("KQ-INST-THREADS", "Couldn't start the download workers.")
                  .WithDetail(fmt::format("Starting worker {} of {} failed: {}", w + 1, workers, e.what()))
                  .WithHint("close other programs or set TESSARIN_INSTALL_JOBS lower, then run the same command again"));
        break;
      }
    }
  }  // the pool joins here
  derived.request_stop();
  if (box) return box;
  if (completed.load() < n) return lib::Cancelled();
  return {};
}

void installPrintf(const std::string& line) {
  if (MachineOutput()) return;
  std::lock_guard lock(PrintMu());
  if (auto bars = ui::CurrentBars(); bars && bars->enabled) {
    bars->Log(line);
    return;
  }
  if (ui::UI* u = ui::Current()) u->Print(line);
}

void installSuccessf(const std::string& line) {
  if (MachineOutput()) return;
  std::lock_guard lock(PrintMu());
  if (ui::UI* u = ui::Current()) u->Success(line);
}

std::string humanBytes(std::int64_t n) { return ui::HumanBytes(n); }

registry::Artifact urlRefresher::Fresh(std::stop_token stop, const registry::Artifact& a) {
  std::lock_guard lock(mu_);
  bool fetch = !fetched_ || err_;
  if (!fetch && refreshed_) {
    for (const auto& x : refreshed_->Artifacts) {
      if (x.ID == a.ID) {
        fetch = x.URLExpiring(std::chrono::seconds(60));
        break;
      }
    }
  }
  if (fetch) {
    auto m = fetch_(stop);
    fetched_ = true;
    if (m) {
      refreshed_ = std::move(*m);
      err_ = {};
    } else {
      refreshed_.reset();
      err_ = m.error();
    }
  }
  if (refreshed_ && !err_) {
    for (const auto& x : refreshed_->Artifacts) {
      if (x.ID == a.ID && registry::SameDigest(x.SHA256, a.SHA256)) {
        registry::Artifact out = a;
        out.Download = x.Download;
        return out;
      }
    }
  }
  return a;
}

std::pair<lib::Result<registry::DownloadResult>, registry::Artifact> downloadWithRefresh(
    std::stop_token manifest_stop, std::stop_token transfer_stop, const DownloadFunc& download, urlRefresher& refresher,
    const std::string& dest, const registry::Artifact& a) {
  registry::Artifact used = a;
  if (used.URLExpiring(std::chrono::seconds(60))) used = refresher.Fresh(manifest_stop, used);
  auto r = download(transfer_stop, dest, used);
  if (!r) {
    if (const auto* s = r.error().As<registry::DownloadStatusError>(); s && s->Code == 403) {
      registry::Artifact renewed = refresher.Fresh(manifest_stop, used);
      if (renewed.Download.URL != used.Download.URL) {
        used = renewed;
        r = download(transfer_stop, dest, used);
      }
    }
  }
  return {std::move(r), used};
}

}  // namespace installcmd
