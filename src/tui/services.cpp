// Starting and stopping the three long-running services from the interface: each start
// replaces a run of its kind (cancelling it and moving the generation on, so its late
// end message is dropped) and remembers its options for the undo of a stop.
#include "tui/model.h"

namespace tui {

Cmd beginMockRun(Model& m, const MockStartOpts& o) {
  if (m.mock.mockCancel) {
    m.mock.mockCancel();
    m.mock.mockCancel = nullptr;
  }
  ++m.mock.mockGen;
  m.forms.form = nullptr;
  m.nav.view = kMockRun;
  m.mock.mockInfo = nullptr;
  m.mock.mockErr.clear();
  m.mock.mockStarting = true;
  m.mock.mockCursor = 0;
  m.ix.lastMock = o;
  auto [job, cancel] = startMock(m, o);
  m.mock.mockCancel = std::move(cancel);
  return termui::Batch(toCmd(std::move(job)), m.look.spin.Tick());
}

Cmd startLocal(Model& m, const LocalStartOpts& o) {
  if (m.hubs.localCancel) {
    m.hubs.localCancel();
    m.hubs.localCancel = nullptr;
  }
  ++m.hubs.localGen;
  m.forms.form = nullptr;
  m.nav.view = kLocalRun;
  m.run.localInfo = nullptr;
  m.run.localStarting = true;
  m.ix.lastLocal = o;
  auto [job, cancel] = startLocalService(m, o);
  m.hubs.localCancel = std::move(cancel);
  return termui::Batch(toCmd(std::move(job)), m.look.spin.Tick());
}

Cmd startReceiver(Model& m, const ReceiverStartOpts& o) {
  if (m.hubs.recvCancel) {
    m.hubs.recvCancel();
    m.hubs.recvCancel = nullptr;
  }
  ++m.hubs.recvGen;
  m.forms.form = nullptr;
  m.nav.view = kReceiverRun;
  m.run.receiverInfo = nullptr;
  m.run.recvStarting = true;
  m.ix.lastReceiver = o;
  auto [job, cancel] = startReceiverService(m, o);
  m.hubs.recvCancel = std::move(cancel);
  return termui::Batch(toCmd(std::move(job)), m.look.spin.Tick());
}

void stopLocal(Model& m) {
  if (m.hubs.localCancel) {
    m.hubs.localCancel();
    m.hubs.localCancel = nullptr;
  }
  m.run.localStarting = false;
}

void stopReceiver(Model& m) {
  if (m.hubs.recvCancel) {
    m.hubs.recvCancel();
    m.hubs.recvCancel = nullptr;
  }
  m.run.recvStarting = false;
}

}  // namespace tui
