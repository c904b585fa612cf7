// The counting label over the culture layer's number formatting and parsing.
#include "casino/st_chip_stack_label.h"

#include "platform/culture/format.h"
#include "platform/culture/parse.h"
#include "platform/engine/component_type.h"
#include "platform/engine/game_object.h"
#include "platform/tween/tween.h"

namespace Frameworks::Casino {

namespace {
// Counts a text label from the number it shows to each amount the stack reports. Awake fills in
// missing references, empties the text and subscribes; each event then starts a tween that reads
// its start from the text and writes every step back to it, so the text is the only store of the
// count.
constexpr double kCountTime = 0.5;

// Accepts group separators, so a formatted "1,234" reads back as 1234 where the culture groups
// with commas. In whole-number mode the rounding stays: 12.6 shown as "13" restarts from 13.
std::optional<double> Shown(const kt::Text& text) { return kt::TryParseDouble(text.text, kt::NumberStyles::Any); }
}  // namespace

void STChipStackLabel::Reset() {
  if (!stack) stack = GetComponent<STChipStack>();
  if (!label) label = GetComponent<kt::Text>();
}

void STChipStackLabel::Awake() {
  Reset();
  if (auto* l = label.get()) l->text.clear();
  if (auto* s = stack.get()) s->OnAmountChanged.Add(this, &STChipStackLabel::OnStackAmountChanged);
  // Hiding the object does not end the subscription, so a later amount above zero can show it
  // again.
  gameObject()->SetActive(zeroShow);
}

void STChipStackLabel::OnDestroy() {
  if (auto* s = stack.get()) s->OnAmountChanged.Remove(this, &STChipStackLabel::OnStackAmountChanged);
}

void STChipStackLabel::ToggleLabel(bool show) { gameObject()->SetActive(show); }

void STChipStackLabel::OnStackAmountChanged(double amount) {
  kt::Text* l = label.get();
  if (!l) return;
  if (!Shown(*l)) l->text.assign(1, '0');
  kt::Ref<kt::Text> text(l);
  kt::Ref<STChipStackLabel> self(this);
  // The start is read when the count starts; text changed to a non-number in
  // the meantime counts from 0.
  kt::Tweens::To<double>(
      [text] { return text ? Shown(*text).value_or(0.0) : 0.0; },
      [this, self, text](double value) {
        // The tween can outlive the label, so self is tested before any member is touched.
        if (!self || !text) return;
        text->text = kt::FormatNumber(value, floatingPoint ? "N" : "#,##0");
        ToggleLabel(value > 0 || zeroShow);
      },
      amount, kCountTime)
      .SetTarget(l)
      .OnComplete([this, self] {
        if (!self) return;
        // Decided by the stack's present amount, not this count's target: a count to 0 that ends
        // when the stack already holds 200 leaves the label visible.
        ToggleLabel((stack && stack->Chips() > 0) || zeroShow);
      });
}

struct LabelFields {
  static auto Stack() { return &STChipStackLabel::stack; }
  static auto Label() { return &STChipStackLabel::label; }
  static auto ZeroShow() { return &STChipStackLabel::zeroShow; }
  static auto FloatingPoint() { return &STChipStackLabel::floatingPoint; }
};

KT_COMPONENT_FIELDS(STChipStackLabel) {
  t.Field("stack", LabelFields::Stack())
      .Field("label", LabelFields::Label())
      .Field("zeroShow", LabelFields::ZeroShow())
      .Field("floatingPoint", LabelFields::FloatingPoint());
}

}  // namespace Frameworks::Casino
