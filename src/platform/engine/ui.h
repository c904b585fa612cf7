// UI widgets as data, with their events. There is no renderer in the engine; a
// widget holds what a renderer would draw (colours, pictures, texts) and raises
// the events its controls raise when the input module delivers pointer events.
//
// Widgets: Canvas, CanvasScaler (reference resolution and match), CanvasGroup
// (opacity group), Mask and RectMask2D (clipping), Graphic, Image (picture,
// colour, sliced, tiled and filled kinds), RawImage, Text, Selectable, Button, Toggle and ToggleGroup, Slider,
// Scrollbar, InputField, Dropdown, ScrollRect, Animator (records triggers,
// parameters and played states; no state machine).
//
// Value controls follow one rule: setting the value through its setter raises
// onValueChanged only when the stored value changes; the *WithoutNotify forms
// never raise it.
#pragma once

#include "platform/engine/ui/sprite.h"
#include "platform/engine/ui/canvas.h"
#include "platform/engine/ui/graphic.h"
#include "platform/engine/ui/selectable.h"
#include "platform/engine/ui/slider.h"
#include "platform/engine/ui/input_field.h"
#include "platform/engine/ui/dropdown.h"
#include "platform/engine/ui/scroll_rect.h"
#include "platform/engine/ui/animator.h"
#pragma GCC visibility push(default)
#pragma GCC visibility pop
