// The layout check of the player (--check-layout, and the input script's
// "check-layout" step): walks the UI that shows now, at the screen's size and
// safe area, and lists every control that a person could not use whole.
//
// Controls are the interactive widgets (buttons, toggles, inputs, sliders,
// scroll bars, dropdowns) and the texts that are not a widget's own label (a
// title, a status line, a balance). A text is measured by what it draws (its
// laid-out lines), not by its box. A control that something drawn later covers
// whole (a page, a dialog) is not shown and not checked; one clipped away by its
// list's mask neither. Findings read "<scene>: <object path>: <what>":
//   "... lies partly outside the screen"
//   "... lies partly outside the safe area"
//   "... overlaps <scene>: <object path>"
// Main thread only.
#pragma once

#include <string>
#include <vector>

namespace kt::render {
class TextEngine;
}

namespace kt::tools {

// Texts are measured with `texts` (the renderer's engine); without it by their boxes.
std::vector<std::string> CheckLayout(render::TextEngine* texts);

}  // namespace kt::tools
