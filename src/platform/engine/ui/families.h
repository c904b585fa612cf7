// Scene data creates widgets by name, and each widget family registers its
// names in its own file. A static link keeps only the files that some code
// names, so the component registry calls every family's anchor and none can go
// missing from a program that creates its widgets from scene data alone.
#pragma once
#pragma GCC visibility push(default)

namespace kt::ui_families {

void LinkCanvas();
void LinkGraphic();
void LinkSelectable();
void LinkSlider();
void LinkInputField();
void LinkDropdown();
void LinkScrollRect();
void LinkAnimator();

inline void LinkAll() {
  LinkCanvas();
  LinkGraphic();
  LinkSelectable();
  LinkSlider();
  LinkInputField();
  LinkDropdown();
  LinkScrollRect();
  LinkAnimator();
}

}  // namespace kt::ui_families
#pragma GCC visibility pop
