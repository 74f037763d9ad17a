// Recording a mock session to a file and replaying one, run in-process from the
// interface's forms.
#pragma once

#include "lib/error.h"
#include "tui/deps.h"
#include "commands/ui/ui_info.h"

namespace uicmd {

// The flags the record and replay commands get for a form's options (the table of
// defaults applied), or the refusal of a form that cannot run.
lib::Result<flagValues> recordFlags(const tui::RecordOpts& o);
lib::Result<flagValues> replayFlags(const tui::ReplayOpts& o);

// "Record · <scenario>" ("Record" without one) and "Replay": the command's own run in
// the runner, its lines passed on, under the interface's context.
tui::ActionResult tuiRecord(tui::Ctx ctx, const tui::RecordOpts& o, const tui::LineFn& on_line);
tui::ActionResult tuiReplay(tui::Ctx ctx, const tui::ReplayOpts& o, const tui::LineFn& on_line);

}  // namespace uicmd
