// The download panel under a busy install, sync or runtime action, and the entry through
// which the download code reports each step.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tui/model.h"
#include "tui/transfer.h"
#include "ui/gauge.h"
#include "ui/textfmt.h"

namespace tui {

// The unit is chosen before rounding, so 1048575 prints as "1024 KB" and not as "1.00 MB". Exact
// halves round to even: 2560 bytes are 2.5 KB and print as "2 KB". A negative count falls through
// to plain bytes.
std::string humanSize(std::int64_t n) {
  if (n >= 1073741824) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

std::string shortArtifact(std::string_view path) {
  if (std::count(path.begin(), path.end(), '/') < 2) return std::string(path);
  const std::string_view first = path.substr(0, path.find('/'));
  // Trailing slashes go first, or "a/b/" would end in an empty name instead of "a/…/b".
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole rest. A path
  // of slashes alone ends in "/".
  std::string last = rest.empty() ? std::string("/") : std::string(rest.substr(rest.rfind('/') + 1));
  return std::string(first) + "/…/" + last;
}

std::vector<std::string> transferLines(const Model& m, int width, int rows) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::int64_t done = 0, total = 0;
  int finished = 0;
  std::vector<const Transfer*> flying;
  for (const auto& t : m.act.transfers) {
    done += t.Done;
    // A download of unknown size has Total 0; counting what has arrived keeps the sum from falling
    // below done.
    total += std::max(t.Done, t.Total);
    // An entry without a size therefore never counts as finished and stays among the rows.
    if (t.Total >= 1 && t.Done >= t.Total)
      ++finished;
    else
      flying.push_back(&t);
  }
  // Width 120 gives 40 cells, width 50 gives the minimum of 10.
  const int gaugeW = std::max(std::min(width - 44, 40), 10);
  auto [fill, empty] = ui::Gauge(gaugeW, static_cast<double>(done), static_cast<double>(std::max<std::int64_t>(total, 1)));
  std::vector<std::string> out;
  out.push_back("  " + p.Accent(fill) + p.Faint(empty) + "  " + p.Paint(theme::Token::Strong, true, humanSize(done)) +
                p.Muted(" of " + humanSize(total)) +
                p.Faint(fmt::format("  ·  {} of {} files", finished, m.act.transfers.size())));
  out.emplace_back();
  // Width 120 leaves 120 - 40 - 24 = 56 cells for the name, width 50 leaves 16.
  const int nameW = std::max(width - gaugeW - 24, 12);
  const int rowGauge = gaugeW / 2;
  // A negative row count acts as zero, which leaves only the "more" line for the downloads in
  // flight.
  const int shown = std::min(static_cast<int>(flying.size()), std::max(rows, 0));
  for (int i = 0; i < shown; ++i) {
    const Transfer& t = *flying[static_cast<std::size_t>(i)];
    auto [f, e] = ui::Gauge(rowGauge, static_cast<double>(t.Done), static_cast<double>(std::max<std::int64_t>(t.Total, 1)));
    out.push_back("  " + p.Text(ui::Pad(ui::Truncate(shortArtifact(t.Artifact), nameW), nameW)) + "  " + p.Muted(f) +
                  p.Faint(e) + "  " + p.Faint(humanSize(t.Done) + " / " + humanSize(t.Total)));
  }
  if (static_cast<int>(flying.size()) > shown)
    out.push_back("  " + p.Faint(fmt::format("+ {} more downloading", flying.size() - static_cast<std::size_t>(shown))));
  return out;
}

void ReportTransfer(std::uint64_t seq, const std::string& package, const std::string& artifact, std::int64_t done,
                    std::int64_t total) {
  if (seq == 0) return;
  // The local shared_ptr keeps the bridge alive through the send, even if the global one is
  // replaced meanwhile.
  std::shared_ptr<msgBridge> bridge = globalBridge();
  if (!bridge || bridge->exited) return;
  transferMsg msg;
  msg.T = Transfer{package, artifact, done, total};
  msg.Seq = seq;
  bridge->send(std::move(msg));
}

// Each thread has its own slot, starting at 0. A thread started by an action reads 0, so the
// number has to be handed to it.
std::uint64_t& runningActionSlot() {
  thread_local std::uint64_t seq = 0;
  return seq;
}

std::uint64_t RunningActionSeq() { return runningActionSlot(); }

}  // namespace tui
