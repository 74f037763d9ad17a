// What a home menu row or a boot key opens.
#include <string>

#include "tui/form.h"
#include "tui/model.h"

namespace tui {

namespace {

// Runs fn as an action titled title, with kHome as the back view it hands to startActionBack. The
// menu and the boot keys share it, so that both ways in behave alike.
Cmd startAction(Model& m, const std::string& title, ResultFn fn) {
  return startActionBack(m, title, kHome, runActionResult(std::move(fn)));
}

// A form whose screen comes with the form engine: the view shows what it is.
Cmd openForm(Model& m, const std::string& kind, int back) {
  // openFlowForm gets the first chance. When it returns true, nothing here touches the view, and
  // back goes unused. Otherwise only the view and the kind are set, and viewContent draws
  // viewPending as long as m.forms.form is empty.
  if (openFlowForm(m, kind)) return {};
  m.nav.view = kForm;
  m.forms.formKind = kind;
  m.forms.formBack = back;
  return {};
}

// Both fields go back to kHome together, so that a hub opened from home keeps no return target
// from an earlier visit.
void clearHubReturn(Model& m) {
  m.nav.hubBack = kHome;
  m.nav.hubBackFor = kHome;
}

// svcCursor is shared between hubs, and svcOwner records which view it belongs to. Set the two
// together, or a hub inherits another one's row.
void openHub(Model& m, const std::string& key) {
  m.nav.view = kSectionHub;
  m.hubs.hubID = key;
  m.hubs.svcHub = key;
  m.hubs.screenHub.clear();
  m.hubs.svcCursor = 0;
  m.hubs.svcOwner = kSectionHub;
}

void openInstallHub(Model& m) {
  m.nav.view = kInstallHub;
  m.inst.installCursor = 0;
  m.inst.installPicking = false;
  clearHubReturn(m);
}

// Resets only the cursor and the return target. mockInfo and mockStarting stay as they are, so a
// mock that is running is not forgotten here.
void openMockHub(Model& m) {
  m.nav.view = kMockHub;
  m.mock.mockCursor = 0;
  clearHubReturn(m);
}

// The local and receiver hubs have their own openers. Other views, here kConfigHub, take the
// shared cursor from row 0.
void openServiceHub(Model& m, int view) {
  if (view == kLocalHub) return openLocalHub(m);
  if (view == kReceiverHub) return openReceiverHub(m);
  m.nav.view = view;
  m.hubs.svcCursor = 0;
  m.hubs.svcOwner = view;
}

}  // namespace

Cmd activateMenu(Model& m) {
  // Set before the range check, so even a choice that opens nothing stops later status and
  // overview messages from moving the cursor to the suggested row.
  m.nav.homeMoved = true;
  m.hubs.screenHub.clear();
  // The rows are built anew from the current state, so the cursor may lie past the end. An empty
  // menu also returns here.
  auto items = menu(m);
  if (m.nav.cursor < 0 || m.nav.cursor >= static_cast<int>(items.size())) return {};
  const std::string key = items[static_cast<std::size_t>(m.nav.cursor)].Key;
  const Deps& d = m.deps();
  if (key == "install") {
    openInstallHub(m);
  } else if (key == "sync") {
    return openForm(m, "sync", kHome);
  } else if (key == "env") {
    return startAction(m, "Env", d.Env);
  } else if (key == "init") {
    bool opened = false;
    // m is handed over with std::move, so next must be assigned back on every path, even if the
    // section did not open. handleBoot passes m without the move because it may have to keep it.
    auto [next, cmd] = openSection(std::move(m), "init", &opened);
    m = std::move(next);
    return cmd;
  } else if (key == "mock") {
    openMockHub(m);
  } else if (key == "connect") {
    m.nav.view = kConnect;
    m.nav.connectBack = kHome;
    // A fresh screenState keeps the filter or pick mode of an earlier screen from showing up here.
    m.scr = screenState{};
  } else if (key == "local") {
    openServiceHub(m, kLocalHub);
  } else if (key == "receiver") {
    openServiceHub(m, kReceiverHub);
  } else if (key == "login") {
    return openForm(m, "login", kHome);
  } else if (key == "logout") {
    return openForm(m, "logout", kHome);
  } else if (key == "whoami") {
    return startAction(m, "Whoami", d.Whoami);
  } else if (key == "authstatus") {
    return startAction(m, "Auth status", d.AuthStatus);
  } else if (key == "usage") {
    return openUsage(m);
  } else if (key == "orgs" || key == "projects" || key == "apikeys") {
    return openList(m, key);
  } else if (key == "orvi") {
    return openOrvi(m);
  } else if (key == "zxmhub" || key == "velmorahub" || key == "vaelahub") {
    openHub(m, key);
  } else if (key == "doctor") {
    return openDoctor(m);
  } else if (key == "explain") {
    return openExplainHub(m);
  } else if (key == "config") {
    openServiceHub(m, kConfigHub);
  } else if (key == "settings") {
    openSettings(m);
  } else if (key == "update") {
    return openUpdate(m);
  } else if (key == "version") {
    return startAction(m, "Version", d.ShowVersion);
  } else if (key == "mcp") {
    return startAction(m, "MCP", d.MCPInfo);
  } else if (key == "help") {
    m.nav.view = kHelp;
  } else if (key == "quit") {
    return termui::Quit();
  }
  return {};
}

Cmd handleBoot(Model& m, const std::string& key, const std::vector<std::string>& install_args) {
  m.hubs.screenHub.clear();
  const Deps& d = m.deps();
  if (key == "env") return startAction(m, "Env", d.Env);
  if (key == "whoami") return startAction(m, "Whoami", d.Whoami);
  if (key == "version") return startAction(m, "Version", d.ShowVersion);
  if (key == "authstatus") return startAction(m, "Auth status", d.AuthStatus);
  if (key == "mcp") return startAction(m, "MCP", d.MCPInfo);
  // These three go through bootDirect, while the menu rows with the same keys call openForm.
  if (key == "sync" || key == "login" || key == "logout") return bootDirect(m, key);
  if (key == "orvi") return openOrvi(m);
  if (key == "mock") {
    openMockHub(m);
    return {};
  }
  if (key == "record") return openPicker(m, "record");
  if (key == "replay") return openForm(m, "replay", kHome);
  if (key == "cleanup") return openForm(m, "cleanup", kHome);
  if (key == "install") {
    if (!install_args.empty()) {
      // The arguments must be in the model before openForm runs, because openForm passes on only
      // the model and the kind.
      m.forms.formArgs = install_args;
      return openForm(m, "install", kHome);
    }
    openInstallHub(m);
    return {};
  }
  if (key == "runtime") {
    openInstallHub(m);
    return {};
  }
  if (key == "local") {
    openServiceHub(m, kLocalHub);
    return {};
  }
  if (key == "receiver") {
    openServiceHub(m, kReceiverHub);
    return {};
  }
  if (key == "config") {
    openServiceHub(m, kConfigHub);
    return {};
  }
  if (key == "orgs" || key == "projects" || key == "apikeys") return openList(m, key);
  if (key == "usage") return openUsage(m);
  if (key == "doctor") return openDoctor(m);
  if (key == "update") return openUpdate(m);
  if (key == "explain") return openExplainHub(m);
  if (key == "settings") {
    openSettings(m);
    return {};
  }
  if (findHub(key)) {
    openHub(m, key);
    return {};
  }
  bool opened = false;
  // Last resort for a key that matched nothing above. m is not moved from, so when opened stays
  // false, next and cmd are dropped and m keeps its state.
  auto [next, cmd] = openSection(m, key, &opened);
  if (!opened) return {};
  m = std::move(next);
  return cmd;
}

}  // namespace tui
