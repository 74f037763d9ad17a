// The fetched screens: usage, doctor and the three platform lists. Each runs its fetch
// as the foreground action on view 3; the screen state (kind, list, cursor, filter,
// detail pane, picker) is kept across the action's start and put back, so that the
// result card and this file's keys know which screen they serve.
#include <algorithm>
#include <optional>
#include <string>

#include "lib/text.h"
#include "tui/model.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The filter is typed text: a budget keeps one stuck paste from growing it for ever.
constexpr std::size_t kFilterBudget = 256;

bool blankText(std::string_view s) { return lib::TrimSpace(s).empty(); }

// An unknown kind falls through to the API keys here, in nounOf and in listFetchOf alike, so a new
// kind needs its branch in all three.
std::string listTitleOf(const std::string& kind) {
  if (kind == "orgs") return "Orgs";
  if (kind == "projects") return "Projects";
  return "API keys";
}

std::string nounOf(const std::string& kind) {
  if (kind == "orgs") return "organization";
  if (kind == "projects") return "project";
  return "API key";
}

// The returned function may be empty when the service is not set. fetchScreen and removeFetch each
// deal with that case.
ResultFn listFetchOf(const Deps& d, const std::string& kind) {
  if (kind == "orgs") return d.OrgList;
  if (kind == "projects") return d.ProjectList;
  return d.APIKeyList;
}

// The provider of defaults is optional; without it the options keep their default-constructed
// values.
Defaults screenDefaults(const Model& m) { return m.deps().Defaults ? m.deps().Defaults() : Defaults{}; }

ActionResult missing(const std::string& title, const std::string& text) {
  ActionResult r;
  r.Title = title;
  r.ErrText = text;
  return r;
}

Cmd quitNow(Model& m) {
  stopAll(m);
  return termui::Quit();
}

// The last whole UTF-8 sequence of s removed.
void dropLastRune(std::string& s) {
  // On an empty string size() - 1 would wrap around to a huge index.
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  // By now i stands on the lead byte, because the loop stepped back over continuation bytes
  // (10xxxxxx). For "é", bytes C3 A9, it moves from A9 to C3 and both bytes go.
  s.erase(i);
}

// Enter in the picker: the chosen organisation is used and the list it was opened
// from comes back, fetched again under the new organisation.
Cmd useOrg(Model& m, const ListRow& row) {
  if (m.deps().SwitchOrg) m.deps().SwitchOrg(row.ID);
  m.nav.notice = "Using " + row.Title;
  // Copied out of the screen state before openList, which resets that state and takes the kind by
  // reference.
  std::string back = m.scr.pickFor.empty() || m.scr.pickFor == "orgs" ? "orgs" : m.scr.pickFor;
  return openList(m, back);
}

}  // namespace

// The options are read now; the call happens later, on the fetch's own thread, through
// the service record as it was when the screen opened.
ResultFn usageFetch(const Model& m) {
  auto deps = m.look.deps;
  UsageOpts o = screenDefaults(m).Usage;
  return [deps, o](Ctx c) {
    if (!deps->Usage) return missing("Usage & plan", "usage is not available");
    return deps->Usage(c, o);
  };
}

// Works as usageFetch does: options read at opening, service looked up inside the fetch. The
// captured pointer keeps the service record alive until the fetch has ended.
ResultFn doctorFetch(const Model& m) {
  auto deps = m.look.deps;
  DoctorOpts o = screenDefaults(m).Doctor;
  return [deps, o](Ctx c) {
    if (!deps->Doctor) return missing("Doctor", "doctor is not available");
    return deps->Doctor(c, o);
  };
}

// Removal and refetch form one fetch, so the user goes from the question straight to the shortened
// list, with "Deleted Cobalt" as its hint.
ResultFn removeFetch(std::shared_ptr<const Deps> deps, const std::string& kind, const std::string& id, bool revoke,
                     const std::string& name) {
  ResultFn refetch = listFetchOf(*deps, kind);
  const std::string verb = revoke ? "Revoke" : "Delete";
  const std::string title = listTitleOf(kind);
  return [deps, kind, id, revoke, name, verb, refetch, title](Ctx c) -> ActionResult {
    if (!deps->PlatformRemove) return missing(verb, verb + " is not available");
    ActionResult r = deps->PlatformRemove(c, kind, id, revoke);
    // A failed removal is the result itself; fetching the list again would hide the reason.
    if (!r.OK) return r;
    const std::string done = (revoke ? "Revoked " : "Deleted ") + name;
    if (refetch) {
      ActionResult list = refetch(c);
      if (list.OK) list.Hint = done;
      return list;
    }
    // With no list to fetch, a plain card has to confirm the removal.
    ActionResult out;
    out.Title = title;
    out.OK = true;
    out.Body = done + "\n";
    return out;
  };
}

Cmd fetchScreen(Model& m, const std::string& title, ResultFn fetch) {
  // Copied before startActionBack and put back after it. Callers therefore set kind, list and
  // picker first, and whatever they set survives the start.
  screenState keep = m.scr;
  // An empty function is replaced rather than refused, so the screen still opens and ends in an
  // error card on which r can retry.
  if (!fetch) fetch = [](Ctx) { return missing("Action", "action is not available"); };
  // The result is cleaned inside the job, before the model or the drawing code gets to see it.
  Job j([fetch]() -> Msg { return actionDoneMsg{cleanResult(fetch(std::stop_token{})), 0}; });
  Cmd c = startActionBack(m, title, kHome, std::move(j));
  m.scr = std::move(keep);
  m.nav.scrollY = 0;
  m.nav.scrollView = kAction;
  return c;
}

Cmd openUsage(Model& m) {
  m.scr = screenState{};
  m.scr.kind = "usage";
  return fetchScreen(m, "Usage & plan", usageFetch(m));
}

Cmd openDoctor(Model& m) {
  m.scr = screenState{};
  m.scr.kind = "doctor";
  return fetchScreen(m, "Doctor", doctorFetch(m));
}

// The kind must not refer to a string inside m.scr: the first statement resets that state, and the
// kind is read after it. Callers that take it from there pass a local copy.
Cmd openList(Model& m, const std::string& kind) {
  m.scr = screenState{};
  m.scr.kind = "list";
  m.scr.listKind = kind;
  return fetchScreen(m, listTitleOf(kind), listFetchOf(m.deps(), kind));
}

// The filter is kept, while the cursor and the detail pane are reset because the new rows may
// differ. Without a fetched screen an empty command is returned.
Cmd reloadScreen(Model& m) {
  if (m.scr.kind == "usage") return fetchScreen(m, "Usage & plan", usageFetch(m));
  if (m.scr.kind == "doctor") return fetchScreen(m, "Doctor", doctorFetch(m));
  if (m.scr.kind != "list") return {};
  std::string kind = m.scr.pick ? "orgs" : m.scr.listKind;
  m.scr.cursor = 0;
  m.scr.detail = false;
  return fetchScreen(m, listTitleOf(kind), listFetchOf(m.deps(), kind));
}

Cmd pickOrg(Model& m) {
  // Read before the reset on the next line, which would wipe it; useOrg and esc need it to find
  // the way back.
  std::string from = m.scr.listKind;
  m.scr = screenState{};
  m.scr.kind = "list";
  m.scr.listKind = "orgs";
  m.scr.pick = true;
  m.scr.pickFor = from;
  return fetchScreen(m, "Orgs", m.deps().OrgList);
}

// An empty optional means the key was not taken and the caller may go on with it; an empty Cmd
// means it was taken with nothing to run. Nothing is taken while a fetch is running, before a
// result is there, or without a fetched screen.
std::optional<Cmd> handleScreenKeys(Model& m, const termui::KeyMsg& key) {
  if (m.act.actionBusy || !m.act.actionResult || m.scr.kind.empty()) return std::nullopt;
  // Held for the whole step: a reload replaces the model's result.
  std::shared_ptr<const ActionResult> r = m.act.actionResult;
  const std::string& k = key.name;
  // An error card has its own small set of keys, the same for every kind of screen. A failure with
  // blank text skips this and is treated like a normal result.
  if (!r->OK && !blankText(r->ErrText)) {
    if (k == "o") {
      if (m.scr.kind == "list" && m.deps().OrgList && !m.scr.pick) return pickOrg(m);
      return std::nullopt;
    }
    if (k == "r") return reloadScreen(m);
    if (k == "y" && !r->Copy.empty()) {
      m.nav.notice = copyText(m, r->Copy, "request");
      return Cmd{};
    }
    return std::nullopt;
  }
  if (m.scr.kind == "list" && r->List) return handleListKeys(m, key, *r->List);
  if (m.scr.kind == "usage") {
    if (k == "r") return reloadScreen(m);
    // Taken even when there is no data, so that y does not fall through to some other meaning.
    if (k == "y") {
      if (!r->Data.empty()) m.nav.notice = copyText(m, r->Data, "usage as JSON");
      return Cmd{};
    }
    return std::nullopt;
  }
  if (m.scr.kind == "doctor" && k == "r") return reloadScreen(m);
  return std::nullopt;
}

std::optional<Cmd> handleListKeys(Model& m, const termui::KeyMsg& key, const ListData& list) {
  const std::string& k = key.name;
  // Positions in list.Rows that pass the filter. The cursor counts within these, not within the
  // list: with visible rows {1}, cursor 0 means Rows[1].
  std::vector<int> vis = visibleRows(m.scr, list);
  // Counts the visible rows afresh, since the filter may have changed after vis was built. If
  // three rows shrink to one, cursor 2 is pulled back to 0; with no rows it rests at 0 as well.
  auto settle = [&m, &list]() {
    int n = static_cast<int>(visibleRows(m.scr, list).size());
    m.scr.cursor = std::clamp(m.scr.cursor, 0, std::max(n - 1, 0));
    followCursor(m, n);
    return std::optional<Cmd>(Cmd{});
  };
  const int n = static_cast<int>(vis.size());
  // False on an empty list or a cursor out of range; row is then null, and the keys below check it
  // before use.
  const bool selected = n > 0 && m.scr.cursor >= 0 && m.scr.cursor < n;
  const ListRow* row = selected ? &list.Rows[static_cast<std::size_t>(vis[static_cast<std::size_t>(m.scr.cursor)])]
                                : nullptr;

  // Comes before the single-letter keys, so that while the user types, r, d or o is text and not a
  // command.
  if (m.scr.filtering) {
    if (k == "ctrl+c") return quitNow(m);
    if (k == "enter") {
      m.scr.filtering = false;
    } else if (k == "esc") {
      m.scr.filter.clear();
      m.scr.filtering = false;
      m.scr.cursor = 0;
    } else if (k == "backspace") {
      // Returns early, so the cursor keeps its place when there was nothing to delete.
      if (m.scr.filter.empty()) return Cmd{};
      dropLastRune(m.scr.filter);
      m.scr.cursor = 0;
    } else if (!key.alt && (key.type == termui::KeyType::Runes || key.paste || k == " ")) {
      // A space may arrive by name with no text, so it is supplied here. What was typed or pasted
      // is made printable before it joins the filter.
      std::string typed = ui::Printable(key.text.empty() && k == " " ? std::string(" ") : key.text);
      // Input that does not fit is refused whole, not cut: at 250 bytes, a paste of 10 leaves the
      // filter as it was.
      if (m.scr.filter.size() + typed.size() > kFilterBudget) return Cmd{};
      m.scr.filter += typed;
      m.scr.cursor = 0;
    } else {
      return Cmd{};
    }
    return settle();
  }

  if (k == "r") return reloadScreen(m);
  if (k == "/") {
    m.scr.filtering = true;
    return settle();
  }
  if (k == "j" || k == "down") {
    // The inner max keeps the limit at 0 on an empty list, where n - 1 would be -1.
    m.scr.cursor = std::min(m.scr.cursor + 1, std::max(n - 1, 0));
    return settle();
  }
  if (k == "k" || k == "up") {
    m.scr.cursor = std::max(m.scr.cursor - 1, 0);
    return settle();
  }
  if (k == "g" || k == "home") {
    m.scr.cursor = 0;
    return settle();
  }
  if (k == "G" || k == "end") {
    m.scr.cursor = std::max(n - 1, 0);
    return settle();
  }
  if (k == "y") {
    if (row) m.nav.notice = copyText(m, row->ID, "id");
    return settle();
  }
  if (k == "o") {
    // On another list o opens the picker; on the organisation list it switches to the row under
    // the cursor; inside the picker it does nothing, because enter makes the choice there.
    if (m.scr.listKind != "orgs") return pickOrg(m);
    if (m.scr.pick) return Cmd{};
    if (row && m.deps().SwitchOrg) {
      // On the loop itself: the glue keeps the organisation in a locked value and never
      // touches the process environment here.
      m.deps().SwitchOrg(row->ID);
      m.nav.notice = "Using " + row->Title + " for this session";
    }
    return settle();
  }
  if (k == "enter") {
    if (!row) return Cmd{};
    if (m.scr.pick) return useOrg(m, *row);
    // The toggle is for narrow windows. At width 103 the content is 99 and enter swaps list and
    // detail; at 104 it is 100, where the detail already stands beside the list.
    if (std::max(m.nav.width - 4, 20) < 100) m.scr.detail = !m.scr.detail;
    return settle();
  }
  if (k == "d") {
    if (row && !m.scr.pick) confirmRemove(m, false, *row);
    return Cmd{};
  }
  if (k == "x") {
    // Revoking applies to API keys alone; on other lists x is taken without effect.
    if (row && !m.scr.pick && m.scr.listKind == "apikeys") confirmRemove(m, true, *row);
    return Cmd{};
  }
  // Each press undoes one layer: first the filter, then the detail pane, then the picker. With
  // none left the key is not taken, and the caller can leave the screen.
  if (k == "esc" || k == "b") {
    if (!m.scr.filter.empty()) {
      m.scr.filter.clear();
      m.scr.cursor = 0;
      return settle();
    }
    if (m.scr.detail) {
      m.scr.detail = false;
      return settle();
    }
    if (m.scr.pick) {
      std::string back = m.scr.pickFor.empty() ? "orgs" : m.scr.pickFor;
      return openList(m, back);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Removes nothing itself; it stores the question and the step to run once it is answered with yes.
void confirmRemove(Model& m, bool revoke, const ListRow& row) {
  const std::string kind = m.scr.listKind;
  // The title was made safe when the list arrived; the id is shown only when there is
  // no title, so it is cleaned here.
  const std::string name = row.Title.empty() ? ui::Printable(row.ID) : row.Title;
  // Cut for the prompt alone. The step below captures the whole name, which the message after the
  // removal uses.
  const std::string cut = ui::Truncate(name, 28);
  const std::string verb = revoke ? "Revoke" : "Delete";
  std::string prompt = revoke ? "Revoke API key " + cut + "? Apps using it stop working"
                              : "Delete " + nounOf(kind) + " " + cut + "? It cannot be undone";
  auto deps = m.look.deps;
  const std::string id = row.ID;
  // Captures copies, not m or row, because the step runs later, when both references may be gone.
  // It works on the model it is given and returns it with the command.
  ModelStep step = [deps, kind, id, revoke, name](Model mm) -> std::pair<Model, Cmd> {
    mm.scr.cursor = 0;
    mm.scr.detail = false;
    Cmd cmd = fetchScreen(mm, listTitleOf(kind), removeFetch(deps, kind, id, revoke, name));
    return {std::move(mm), std::move(cmd)};
  };
  // Setting this puts the question up; until the answer the list and its state stay as they are.
  m.ix.confirm = inlineConfirm{std::move(prompt), verb, "Keep it", std::make_shared<ModelStep>(std::move(step))};
}

}  // namespace tui
