/*
 * Recolours the image from its fill amount on every Update. SetProgress writes only the fill, so
 * the colour follows at the next Update, as it does when other code changes the fill.
 */
#include "services/ui/ui_progress_bar_colors.h"

#include <algorithm>
#include <cmath>

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"

namespace Kelto::UI {

void UIProgressBarColors::Awake() {
  if (!m_Image) m_Image = GetComponent<kt::Image>();
}

float UIProgressBarColors::Progress() const { return m_Image ? m_Image->fillAmount : 0; }

void UIProgressBarColors::SetProgress(float value) {
  if (kt::Image* image = m_Image.get()) image->fillAmount = std::clamp(value, 0.0f, 1.0f);
}

void UIProgressBarColors::Start() {
  if (m_Image && m_Image->type != kt::Image::Type::Filled) kt::Log::Warning("Image must be Filled type.");
}

// With three colours, a fill of 0.75 gives t = 1.5 and i = 1, an even blend of colors[1] and
// colors[2]. A fill of 1 gives i = 2, which has no successor, so colors[2] is returned unblended.
// A single colour makes t zero for every finite fill.
kt::Color UIProgressBarColors::ColorAt(const std::vector<kt::Color>& colors, float fill) {
  const int n = static_cast<int>(colors.size());
  const float t = fill * static_cast<float>(n - 1);
  const int i = static_cast<int>(std::floor(t));
  if (i < 0) return colors[0];
  if (i + 1 < n) return kt::Color::Lerp(colors[i], colors[i + 1], t - static_cast<float>(i));
  return colors[std::min(i, n - 1)];
}

void UIProgressBarColors::Update() {
  kt::Image* image = m_Image.get();
  // The empty check meets ColorAt's precondition, since it indexes the list without testing it.
  if (colors.empty() || !image) return;
  kt::Color c = ColorAt(colors, image->fillAmount);
  image->color = {c.r, c.g, c.b, image->color.a};
}

KT_COMPONENT_FIELDS(UIProgressBarColors) {
  t.Name("UIProgressBarColors").Field("m_Image", &UIProgressBarColors::m_Image).Field("colors", &UIProgressBarColors::colors);
}

}  // namespace Kelto::UI
