#include "platform/engine/ui/graphic.h"

#include <map>

#include "platform/engine/errors.h"
#include "platform/engine/ui/families.h"

namespace kt {

void Graphic::CrossFadeAlpha(float alpha, float, bool) {
  // No renderer: the fade lands at once.
  color.a = alpha;
}

void Image::SetNativeSize() {
  if (!sprite || !rectTransform()) return;
  rectTransform()->sizeDelta = sprite->rect.size();
}

// ---------------------------------------------------------------- scene data

void ui_families::LinkGraphic() {}


template <>
struct EnumNames<Image::Type> {
  static const std::map<std::string, Image::Type>* Get() {
    static const std::map<std::string, Image::Type> m{{"Simple", Image::Type::Simple}, {"Sliced", Image::Type::Sliced},
                                                      {"Tiled", Image::Type::Tiled}, {"Filled", Image::Type::Filled}};
    return &m;
  }
};

template <>
struct EnumNames<Image::FillMethod> {
  static const std::map<std::string, Image::FillMethod>* Get() {
    static const std::map<std::string, Image::FillMethod> m{{"Horizontal", Image::FillMethod::Horizontal},
                                                            {"Vertical", Image::FillMethod::Vertical},
                                                            {"Radial90", Image::FillMethod::Radial90},
                                                            {"Radial180", Image::FillMethod::Radial180},
                                                            {"Radial360", Image::FillMethod::Radial360}};
    return &m;
  }
};
template <>
struct EnumNames<TextAnchor> {
  static const std::map<std::string, TextAnchor>* Get() {
    static const std::map<std::string, TextAnchor> m{
        {"UpperLeft", TextAnchor::UpperLeft},     {"UpperCenter", TextAnchor::UpperCenter},
        {"UpperRight", TextAnchor::UpperRight},   {"MiddleLeft", TextAnchor::MiddleLeft},
        {"MiddleCenter", TextAnchor::MiddleCenter}, {"MiddleRight", TextAnchor::MiddleRight},
        {"LowerLeft", TextAnchor::LowerLeft},     {"LowerCenter", TextAnchor::LowerCenter},
        {"LowerRight", TextAnchor::LowerRight}};
    return &m;
  }
};
template <>
struct EnumNames<FontStyle> {
  static const std::map<std::string, FontStyle>* Get() {
    static const std::map<std::string, FontStyle> m{{"Normal", FontStyle::Normal}, {"Bold", FontStyle::Bold},
                                                    {"Italic", FontStyle::Italic},
                                                    {"BoldAndItalic", FontStyle::BoldAndItalic}};
    return &m;
  }
};
template <>
struct EnumNames<HorizontalWrapMode> {
  static const std::map<std::string, HorizontalWrapMode>* Get() {
    static const std::map<std::string, HorizontalWrapMode> m{{"Wrap", HorizontalWrapMode::Wrap},
                                                             {"Overflow", HorizontalWrapMode::Overflow}};
    return &m;
  }
};
template <>
struct EnumNames<VerticalWrapMode> {
  static const std::map<std::string, VerticalWrapMode>* Get() {
    static const std::map<std::string, VerticalWrapMode> m{{"Truncate", VerticalWrapMode::Truncate},
                                                           {"Overflow", VerticalWrapMode::Overflow}};
    return &m;
  }
};

// A sprite is a picture's name, or {"name", "rect": [x, y, w, h], "border": [l, b, r, t]}.
static std::shared_ptr<Sprite> ReadSprite(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  if (j.is_string()) return Sprite::Named(j.get<std::string>());
  if (!j.is_object() || !j.contains("name")) throw FormatError("a sprite is a name or an object with a \"name\"");
  auto s = Sprite::Named(j.at("name").get<std::string>());
  if (auto it = j.find("rect"); it != j.end()) {
    if (!it->is_array() || it->size() != 4) throw FormatError("a sprite's \"rect\" is [x, y, width, height]");
    s->rect = Rect{(*it)[0].get<float>(), (*it)[1].get<float>(), (*it)[2].get<float>(), (*it)[3].get<float>()};
  }
  if (auto it = j.find("border"); it != j.end()) {
    if (!it->is_array() || it->size() != 4) throw FormatError("a sprite's \"border\" is [left, bottom, right, top]");
    for (int i = 0; i < 4; ++i) s->border[i] = (*it)[i].get<float>();
  }
  return s;
}

KT_COMPONENT_FIELDS(Image) {
  t.Name("Image")
      .Field("color", &Image::color)
      .Field("raycastTarget", &Image::raycastTarget)
      .Field("type", &Image::type)
      .Field("fillMethod", &Image::fillMethod)
      .Field("fillAmount", &Image::fillAmount)
      .Field("fillOrigin", &Image::fillOrigin)
      .Field("fillClockwise", &Image::fillClockwise)
      .Field("fillCenter", &Image::fillCenter)
      .Field("preserveAspect", &Image::preserveAspect)
      .Field("pixelsPerUnitMultiplier", &Image::pixelsPerUnitMultiplier)
      .Custom("sprite", [](Image& i, const nlohmann::json& j, const RefResolver&) { i.sprite = ReadSprite(j); });
}
KT_COMPONENT_FIELDS(RawImage) {
  t.Name("RawImage").Field("color", &RawImage::color).Field("raycastTarget", &RawImage::raycastTarget);
}
KT_COMPONENT_FIELDS(Text) {
  t.Name("Text")
      .Field("text", &Text::text)
      .Field("color", &Text::color)
      .Field("fontSize", &Text::fontSize)
      .Field("font", &Text::font)
      .Field("fontStyle", &Text::fontStyle)
      .Field("raycastTarget", &Text::raycastTarget)
      .Field("alignment", &Text::alignment)
      .Field("lineSpacing", &Text::lineSpacing)
      .Field("horizontalOverflow", &Text::horizontalOverflow)
      .Field("verticalOverflow", &Text::verticalOverflow)
      .Field("resizeTextForBestFit", &Text::resizeTextForBestFit)
      .Field("resizeTextMinSize", &Text::resizeTextMinSize)
      .Field("resizeTextMaxSize", &Text::resizeTextMaxSize)
      .Field("supportRichText", &Text::supportRichText);
}

}  // namespace kt
