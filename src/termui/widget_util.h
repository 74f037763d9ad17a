// What the widgets of the package share; not part of its door.
#pragma once

namespace termui::detail {

// A process-wide id for a widget, so that its timer messages find only it.
int NextWidgetID();

}  // namespace termui::detail
