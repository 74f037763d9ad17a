// tessarin receiver
#include "commands/receiver/receiver_cmd.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "commands/receiver/door.h"
#include "cli/events.h"
#include "cli/prerun.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "receiver/receiver.h"
#include "ui/global.h"

namespace receivercmd {
using namespace cli;

namespace {

// Raw command-line values. runReceiver works on a copy, so filling gaps from the settings doesn't
// change what the flags hold.
struct ReceiverFlags {
  std::string host;
  int port = 0;
  std::string token;
  std::string out;
  std::string output_format;
  bool gzip = false;
};

ReceiverFlags& Flags() {
  static ReceiverFlags f;
  return f;
}

// Runs the receiver from settings to final counters. Everything that can be refused early, such as
// the format, the token and the output directory, is settled before the server thread starts.
// After that this thread only reports readiness and waits for the end.
lib::Error runReceiver(lib::cmd::Command& c, const lib::cmd::Args&) {
  ReceiverFlags o = Flags();
  lib::cmd::FlagSet flags = c.Flags();

  // 1. The project settings' receiver section fills what the command line left unset.
  if (const Settings& st = CurrentSettings(); st.project && st.project->receiver) {
    const config::ReceiverConfig& rc = *st.project->receiver;
    // Changed() is what counts, not the value: with port 9000 in the settings, no flag gives 9000,
    // while an explicit --port 8787 stays 8787 although it equals the default.
    if (rc.port && !flags.Changed("port")) o.port = *rc.port;
    if (rc.host && !flags.Changed("host")) o.host = *rc.host;
    if (rc.out && !flags.Changed("out")) o.out = *rc.out;
  }

  // 2. Output format.
  std::string format = lib::ToLower(lib::TrimSpace(o.output_format));
  // Compared after trimming and lower-casing, so " NDJSON " is accepted. The check comes before
  // the file writer is made, so a wrong format creates no output.
  if (format != "json" && format != "ndjson")
    return lib::Err("invalid --output-format " + lib::Quote(format) + " (expected: json|ndjson)");

  // 3. Token.
  std::string token = o.token;
  // An explicit empty --token also ends up here, so the server never starts with an empty token.
  if (token.empty()) {
    auto t = receiver::generateToken();
    if (!t) return lib::WrapWith("failed to generate token", t.error());
    token = *t;
  }

  // 4. Writer.
  EventEmitter* em = Emitter();
  std::unique_ptr<receiver::Writer> writer;
  std::unique_ptr<receiver::FileWriter> files;
  if (!o.out.empty()) {
    auto fw = receiver::NewFileWriter(o.out, format);
    if (!fw) return lib::WrapWith("failed to create file writer", fw.error());
    files = std::move(*fw);
  }
  if (em) {
    // files may be null here, when no --out was given; the event writer then puts the payload into
    // the event itself. With an emitter the plain stdout writer is not used, so events and raw
    // payloads don't mix.
    writer = std::make_unique<eventExportWriter>(std::move(files), *em);
  } else if (files) {
    writer = std::move(files);
  } else {
    writer = receiver::NewStdoutWriter(c.OutOrStdout(), format);
  }

  // 5. The writer is closed however the run ends.
  struct Closer {
    // The place of this object in the function matters. Locals are destroyed in reverse order, so
    // the serving thread and the server are gone before Close runs, and the writer itself is freed
    // only afterwards. A destructor can't return an error, so a failed close becomes a warning and
    // doesn't change the command's result.
    receiver::Writer& w;
    lib::Writer& err;
    ~Closer() {
      if (lib::Error e = w.Close()) (void)err.Write("Warning: failed to close writer: " + e.Message() + "\n");
    }
  } closer{*writer, c.ErrOrStderr()};

  // 6. The server.
  receiver::Config cfg;
  cfg.host = o.host;
  cfg.port = o.port;
  cfg.token = token;
  cfg.out_dir = o.out;
  cfg.format = format;
  cfg.accept_gzip = o.gzip;
  // The server is given a reference to the writer, which therefore has to outlive it; the
  // declaration order ensures that.
  std::unique_ptr<receiver::Server> server = receiver::NewServer(cfg, *writer);

  // 7. SIGINT and SIGTERM end the run.
  lib::InterruptWatcher watcher;
  lib::Writer& err = c.ErrOrStderr();
  // The callback runs on the thread that requests the stop, or at once if the stop has already
  // been requested. It only prints; the server ends because Start gets the same token.
  std::stop_callback on_signal(watcher.Token(), [&err] {
    (void)err.Write("\nReceived interrupt signal, shutting down...\n");
  });

  // 8. Started, and the banner before binding, so it shows even when binding fails.
  auto start = std::chrono::steady_clock::now();
  std::string base_url = "http://" + o.host + ":" + std::to_string(o.port);
  if (em) {
    em->Started({{"host", o.host}, {"port", o.port}, {"out", o.out}, {"output_format", format}, {"gzip", o.gzip}});
  } else {
    printReceiverBanner(c, base_url, token, o.out, format, o.gzip);
  }

  // 9. Serve in the background.
  std::promise<lib::Error> done;
  std::future<lib::Error> result = done.get_future();
  // Declared after the server and the promise, so its destructor joins the thread before either of
  // them goes away. The lambda takes no stop token of its own, so the jthread's own stop request
  // has no effect on it; only the watcher's token ends Start.
  std::jthread serving([&server, &done, stop = watcher.Token()] { done.set_value(server->Start(stop)); });

  // 10. Ready, or the end of serving, whichever comes first.
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (server->Ready().Wait(std::chrono::milliseconds(20))) {
      if (em) {
        // With --port 0 the bound port is the one to tell senders.
        int port = o.port != 0 ? o.port : server->BoundPort();
        std::string url = "http://" + o.host + ":" + std::to_string(port);
        em->Ready({{"url", url}, {"port", port}, {"endpoint", url + std::string(receiver::kImportPath)},
                   {"token", token}});
      }
      break;
    }
  }
  // In a normal run this is where the command spends its time: it blocks until Start returns after
  // a signal. A failed start delivers its error here as well.
  lib::Error served = result.get();
  if (served) return lib::WrapWith("server error", served);

  // 11. The counters.
  receiver::Stats s = server->GetStats();
  if (em) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    em->Done({{"received", s.total_received},
              {"duplicates", s.total_duplicates},
              {"errors", s.total_errors},
              {"duration_ms", ms.count()},
              {"interrupted", true}});
  } else {
    // The summary goes to stderr, as the banner does, so that stdout carries nothing but payloads
    // and can be piped.
    ui::Painter plain;
    plain.profile = theme::Profile::Ascii;
    (void)c.ErrOrStderr().Write(
        receiverStatsDoc(s.total_received, s.total_duplicates, s.total_errors).Render(plain, 0) + "\n");
  }
  return {};
}

}  // namespace

// Stores the export first and announces it second, so an event with a path refers to an export
// whose write has succeeded.
lib::Error eventExportWriter::Write(const receiver::ZXIExport& e) {
  Fields f{{"kind", "export"}, {"export_id", e.export_id}};
  if (inner_) {
    // A failed write is returned to the caller and no event is sent for that export.
    if (lib::Error err = inner_->Write(e)) return err;
    f["path"] = inner_->PathFor(e.export_id);
  } else {
    // Without files the event is the only place the data goes, so it has to carry the whole
    // payload.
    f["payload"] = receiver::EncodeExport(e);
  }
  em_->Item(f);
  return {};
}

// Shows what a sender needs to connect. The token is included because a generated one is otherwise
// not printed in text mode.
void printReceiverBanner(lib::cmd::Command& c, const std::string& base_url, const std::string& token,
                         const std::string& out, const std::string& format, bool gzip) {
  std::string endpoint = base_url + std::string(receiver::kImportPath);
  std::string output = out.empty() ? "stdout" : out + "/";
  if (ui::UI* u = ui::Current()) {
    if (u->Quiet()) return;
    ui::Section rows;
    rows.rows = {{.label = "Endpoint", .value = endpoint},
                 {.label = "Token", .value = token},
                 {.label = "Output", .value = output},
                 {.label = "Format", .value = format}};
    if (gzip) rows.rows.push_back({.label = "Gzip", .value = "enabled"});
    ui::Doc doc{ui::Status{.level = ui::Level::Info,
                           .state = "Tessarin receiver",
                           .detail = "waiting for exports \xc2\xb7 Ctrl+C to stop"},
                rows,
                ui::Para{.text = "In Tessarin Vaela, open Account > Data > Exports > Add Destination and enter the "
                                 "endpoint and token above.",
                         .muted = true}};
    u->Render(doc.Render(u->painter(), u->width()));
    return;
  }
  // Plain form for a run without a UI, with the same endpoint, token, output and format.
  std::string text = "Tessarin receiver\n";
  text += "  Endpoint:  " + endpoint + "\n";
  text += "  Token:     " + token + "\n";
  text += "  Output:    " + output + "\n";
  text += "  Format:    " + format + "\n";
  if (gzip) text += "  Gzip:      enabled\n";
  text += "\nWaiting for exports... (Press Ctrl+C to stop)\n";
  (void)c.ErrOrStderr().Write(text);
}

ui::Doc receiverStatsDoc(std::int64_t received, std::int64_t duplicates, std::int64_t errors) {
  ui::Section rows;
  rows.rows = {{.label = "Received", .value = std::to_string(received)},
               {.label = "Duplicates", .value = std::to_string(duplicates)},
               {.label = "Errors", .value = std::to_string(errors)}};
  // Only errors turn the outcome into a warning. Received 5, duplicates 2, errors 0 is still OK,
  // since duplicates are expected when a sender repeats an export; a single error gives Warn.
  return ui::Doc{ui::Outcome{.level = errors <= 0 ? ui::Level::OK : ui::Level::Warn, .state = "Receiver stopped"},
                 rows};
}

std::unique_ptr<lib::cmd::Command> newReceiverCmd() {
  auto c = std::make_unique<lib::cmd::Command>("receiver", "Receive ZXI export payloads over HTTP");
  c->long_help =
      "Starts an HTTP server that accepts ZXI export payloads POSTed to\n"
      "/v1/zxi/import, for example from the Tessarin Vaela app over your local network.\n"
      "Each payload is checked against the ZXI Export Schema v1, duplicates are\n"
      "ignored, and the data is written to stdout or, with --out, to files. Runs until\n"
      "you press Ctrl+C.\n"
      "\n"
      "Senders must present a bearer token: pass --token, or let it generate one.\n"
      "It listens on every network interface by default; use --host 127.0.0.1 to keep\n"
      "it on this machine. Host, port and out fall back to the receiver section of\n"
      ".tessarin/config.yaml. Needs no login.";
  c->example =
      "  # Print received payloads to stdout\n"
      "  tessarin receiver\n"
      "\n"
      "  # Write NDJSON files to ./exports, with a token you choose\n"
      "  tessarin receiver --out ./exports --output-format ndjson --token my-token\n"
      "\n"
      "  # Accept gzip payloads on another port\n"
      "  tessarin receiver --port 9000 --gzip";
  // The flags write into the static object through these pointers, and runReceiver reads it later,
  // when the command runs.
  ReceiverFlags& f = Flags();
  lib::cmd::FlagSet& fs = c->LocalFlagsOwn();
  fs.String(&f.host, "host", "", "0.0.0.0", "Address to bind to; 0.0.0.0 listens on every network interface");
  fs.Int(&f.port, "port", "", 8787, "Port to listen on");
  fs.String(&f.token, "token", "", "",
            "Bearer token that senders must present (default: a random token is generated)");
  fs.String(&f.out, "out", "", "", "Directory to write received payloads to (default: print to stdout)");
  // These values only feed shell completion. The actual check is in runReceiver, which also
  // ignores case and surrounding spaces.
  fs.String(&f.output_format, "output-format", "", "json", "Payload output format: json or ndjson").complete_values =
      [] { return std::vector<std::string>{"json", "ndjson"}; };
  fs.Bool(&f.gzip, "gzip", "", false, "Accept gzip-compressed payloads");
  c->args = lib::cmd::ArbitraryArgs();
  c->run = runReceiver;
  return c;
}

}  // namespace receivercmd
