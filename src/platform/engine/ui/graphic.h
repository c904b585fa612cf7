// What draws: a graphic's colour, pictures (Image with its simple, sliced,
// tiled and filled kinds; RawImage) and texts.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/game_object.h"
#include "platform/engine/math.h"
#include "platform/engine/ui/sprite.h"
#pragma GCC visibility push(default)

namespace kt {

class Graphic : public Component {
 public:
  Color color = Color::white();
  bool raycastTarget = true;
  void CrossFadeAlpha(float alpha, float duration, bool ignore_time_scale);
  RectTransform* rectTransform() const { return transform()->AsRect(); }
};

class Image : public Graphic {
 public:
  enum class Type { Simple, Sliced, Tiled, Filled };
  enum class FillMethod { Horizontal, Vertical, Radial90, Radial180, Radial360 };
  std::shared_ptr<Sprite> sprite;
  Type type = Type::Simple;
  FillMethod fillMethod = FillMethod::Horizontal;
  float fillAmount = 1;
  // Where the fill starts. Horizontal: 0 left, 1 right. Vertical: 0 bottom, 1 top.
  // Radial90: corner 0 bottom-left, 1 top-left, 2 top-right, 3 bottom-right.
  // Radial180: edge 0 bottom, 1 left, 2 top, 3 right. Radial360: 0 bottom,
  // 1 right, 2 top, 3 left.
  int fillOrigin = 0;
  bool fillClockwise = true;
  bool fillCenter = true;  // sliced: draw the middle part
  bool preserveAspect = false;
  float pixelsPerUnitMultiplier = 1;  // sliced and tiled: texels per canvas unit
  void SetNativeSize();
};

class RawImage : public Graphic {
 public:
  std::shared_ptr<Texture2D> texture;
};

enum class TextAnchor { UpperLeft, UpperCenter, UpperRight, MiddleLeft, MiddleCenter, MiddleRight, LowerLeft, LowerCenter, LowerRight };

enum class FontStyle { Normal, Bold, Italic, BoldAndItalic };
enum class HorizontalWrapMode { Wrap, Overflow };
enum class VerticalWrapMode { Truncate, Overflow };

class Text : public Graphic {
 public:
  std::string text;
  int fontSize = 14;
  // A font file in a loaded bundle ("fonts/DejaVuSans.ttf", extension optional),
  // or a system font's file name; empty: the system's default font.
  std::string font;
  FontStyle fontStyle = FontStyle::Normal;
  TextAnchor alignment = TextAnchor::UpperLeft;
  float lineSpacing = 1;
  HorizontalWrapMode horizontalOverflow = HorizontalWrapMode::Wrap;
  VerticalWrapMode verticalOverflow = VerticalWrapMode::Truncate;
  // Largest size in [min, max] at which the text fits its rectangle.
  bool resizeTextForBestFit = false;
  int resizeTextMinSize = 10;
  int resizeTextMaxSize = 40;
  bool supportRichText = true;  // tags are left out of what is drawn
};

}  // namespace kt
#pragma GCC visibility pop
