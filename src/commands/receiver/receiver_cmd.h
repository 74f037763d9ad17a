// Pieces of `tessarin receiver` that its tests reach: the event writer, the
// banner and the end-of-run document.
#pragma once

#include <memory>
#include <string>

#include "cli/events.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "receiver/writers.h"
#include "ui/blocks.h"

namespace receivercmd {

// The writer when events are on: each accepted export becomes an "item" event, after it
// was written to its file when `inner` is set, else carrying the export itself.
class eventExportWriter final : public receiver::Writer {
 public:
  eventExportWriter(std::unique_ptr<receiver::FileWriter> inner, cli::EventEmitter& em)
      : inner_(std::move(inner)), em_(&em) {}
  lib::Error Close() override { return {}; }
  lib::Error Write(const receiver::ZXIExport& e) override;

 private:
  std::unique_ptr<receiver::FileWriter> inner_;
  cli::EventEmitter* em_;
};

// The banner: a document on standard output through the UI (nothing when quiet), or,
// without a UI, plain lines on the command's standard error.
void printReceiverBanner(lib::cmd::Command& c, const std::string& base_url, const std::string& token,
                         const std::string& out, const std::string& format, bool gzip);

// "Receiver stopped" with the three counters.
ui::Doc receiverStatsDoc(std::int64_t received, std::int64_t duplicates, std::int64_t errors);

}  // namespace receivercmd
