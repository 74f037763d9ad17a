// Hands the interface's section cards what they need of the guard, velmora, feedback
// and vaela groups (the ui group may not reach into them).
#pragma once

namespace app {

// Fills uicmd::sectionServices() the first time it is called; later calls do nothing.
void wireSectionServices();

}  // namespace app
