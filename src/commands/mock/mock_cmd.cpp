// tessarin mock: the group of the mock-data commands.
#include "commands/mock/door.h"
#include "commands/mock/mock.h"

namespace mockcmd {

std::unique_ptr<lib::cmd::Command> newMockCmd() {
  auto c = std::make_unique<lib::cmd::Command>("mock", "Generate and replay mock wearable data");
  c->long_help =
      "Generates, records and replays mock ZXI sensor data, so you can build\n"
      "against the Zentrix Interface without a wearable. Needs no login and no\n"
      "network.\n\n"
      "tessarin mock on its own prints this help; use the subcommands to run it.\n"
      "For the guided mock flow, open tessarin ui.";
  c->example =
      "  # Stream the baseline scenario to your app\n  tessarin mock start\n\n"
      "  # See which scenarios exist, then inspect one\n  tessarin mock list-scenarios\n"
      "  tessarin mock describe baseline\n\n"
      "  # Record a session, then play it back\n  tessarin mock record --out session.ndjson\n"
      "  tessarin mock replay --in session.ndjson";
  // `start` lives in a file of its own and may not exist yet.
  if (auto start = newMockStartCmd()) c->Add(std::move(start));
  c->Add(newMockRecordCmd());
  c->Add(newMockReplayCmd());
  c->Add(newMockListScenariosCmd());
  c->Add(newMockDescribeCmd());
  return c;
}

}  // namespace mockcmd
