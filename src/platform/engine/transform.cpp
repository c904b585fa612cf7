/*
 * Converts between local and world space, finds nodes by name or index and reorders siblings, by
 * walking the node tree at each call. The walks read the virtual localPosition(), so a
 * RectTransform's anchors take part in TransformPoint() without a special case. A rectangle's size
 * comes from rect(), which asks ParentSize() and so the parent's rect(), up to the root, where
 * RootCanvasSize() ends the chain. Root nodes have no parent to order them, so their order is kept
 * in the scene's list of roots held by World.
 */
#include "platform/engine/transform.h"

#include <algorithm>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "platform/engine/world.h"

namespace kt {

void Transform::SetParent(Transform* parent, bool world_position_stays) {
  World::Get().SetParent(this, parent, world_position_stays);
}

Transform* Transform::root() {
  Transform* t = this;
  while (t->parent_) t = t->parent_;
  return t;
}

Transform* Transform::GetChild(int index) const {
  if (index < 0 || index >= childCount()) throw ArgumentError("Transform child out of bounds");
  return children_[index];
}

int Transform::GetSiblingIndex() const {
  if (!parent_) {
    auto roots = gameObject()->scene().GetRootGameObjects();
    auto it = std::find(roots.begin(), roots.end(), gameObject());
    // A root missing from its scene's list reports 0.
    return it == roots.end() ? 0 : static_cast<int>(it - roots.begin());
  }
  auto& sib = parent_->children_;
  return static_cast<int>(std::find(sib.begin(), sib.end(), this) - sib.begin());
}

void Transform::SetSiblingIndex(int index) {
  if (!parent_) {
    auto& w = World::Get();
    auto it = w.scenes.find(gameObject()->scene().handle());
    if (it == w.scenes.end()) return;
    auto& roots = it->second.roots;
    roots.erase(std::remove(roots.begin(), roots.end(), gameObject()), roots.end());
    index = std::clamp(index, 0, static_cast<int>(roots.size()));
    roots.insert(roots.begin() + index, gameObject());
    return;
  }
  auto& sib = parent_->children_;
  sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
  // Clamped after the removal, so the index counts positions among the other children: moving A to
  // 2 in A, B, C leaves B, C and gives B, C, A.
  index = std::clamp(index, 0, static_cast<int>(sib.size()));
  sib.insert(sib.begin() + index, this);
}

// Relies on the clamp in SetSiblingIndex() to turn a huge index into the end of the list.
void Transform::SetAsLastSibling() { SetSiblingIndex(1 << 30); }

// Takes the first child that matches at each level and does not go back to try a namesake.
// "panel/button" looks up "panel", then "button" among its children; a missing part gives null.
Transform* Transform::Find(const std::string& path) const {
  const Transform* cur = this;
  size_t start = 0;
  while (cur) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const Transform* next = nullptr;
    for (Transform* c : cur->children_)
      if (c->gameObject()->name() == part) {
        next = c;
        break;
      }
    cur = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return const_cast<Transform*>(cur);
}

bool Transform::IsChildOf(const Transform* ancestor) const {
  for (const Transform* t = this; t; t = t->parent_)
    if (t == ancestor) return true;
  return false;
}

Vector3 Transform::TransformPoint(Vector3 p) const {
  const Transform* t = this;
  while (t) {
    // Scale, then rotation, then offset at each level; InverseTransformPoint() must undo them in
    // exactly the opposite order.
    p = t->localRotation() * Vector3::Scale(p, t->localScale()) + t->localPosition();
    t = t->parent_;
  }
  return p;
}

Vector3 Transform::InverseTransformPoint(Vector3 world) const {
  // Walk from the root down.
  std::vector<const Transform*> chain;
  for (const Transform* t = this; t; t = t->parent_) chain.push_back(t);
  Vector3 p = world;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Transform* t = *it;
    p = t->localRotation().Inverse() * (p - t->localPosition());
    Vector3 s = t->localScale();
    // With offset 10 and scale 2, world 16 gives (16 - 10) / 2 = 3. An axis scaled to zero has no
    // inverse and yields 0, which avoids infinities.
    p = {s.x != 0 ? p.x / s.x : 0, s.y != 0 ? p.y / s.y : 0, s.z != 0 ? p.z / s.z : 0};
  }
  return p;
}

Vector3 Transform::position() const { return parent_ ? parent_->TransformPoint(localPosition()) : localPosition(); }

void Transform::SetPosition(Vector3 p) { SetLocalPosition(parent_ ? parent_->InverseTransformPoint(p) : p); }

Quaternion Transform::rotation() const {
  Quaternion q = local_rotation_;
  // Each ancestor multiplies on the left, as the outer rotation applies last.
  for (const Transform* t = parent_; t; t = t->parent_) q = t->local_rotation_ * q;
  return q;
}

void Transform::SetRotation(Quaternion q) {
  // World rotation is parent times local, so the parent's inverse on the left leaves the local
  // part.
  local_rotation_ = parent_ ? parent_->rotation().Inverse() * q : q;
}

// Multiplies scales axis by axis, without regard to rotations between the levels.
Vector3 Transform::lossyScale() const {
  Vector3 s = local_scale_;
  for (const Transform* t = parent_; t; t = t->parent_) s = Vector3::Scale(s, t->local_scale_);
  return s;
}

// ---------------------------------------------------------------- RectTransform

Vector2 RectTransform::ParentSize() const {
  Transform* p = parent();
  // A root (a canvas) is laid out against the screen, so a root stretched over
  // its anchors takes the screen's size.
  if (!p) return RootCanvasSize(this);
  if (auto* pr = p->AsRect()) return pr->rect().size();
  return {0, 0};
}

Rect RectTransform::rect() const {
  Vector2 ps = ParentSize();
  // In a parent 800 wide, anchors 0 to 1 and a sizeDelta of -20 give a width of 780; with pivot
  // 0.5, x is -390.
  Vector2 size = Vector2::Scale(ps, anchorMax - anchorMin) + sizeDelta;
  return Rect{-pivot.x * size.x, -pivot.y * size.y, size.x, size.y};
}

Vector2 RectTransform::AnchorReference() const {
  // Where the pivot sits when anchoredPosition is zero, in the parent's space.
  Transform* p = parent();
  RectTransform* pr = p ? p->AsRect() : nullptr;
  if (!pr) return {0, 0};
  Rect r = pr->rect();
  // For a parent rect from -400 to 400, anchors 0 and 0.5 fall at -400 and 0, and pivot 0.5 puts
  // the reference at -200.
  Vector2 amin = {r.x + r.width * anchorMin.x, r.y + r.height * anchorMin.y};
  Vector2 amax = {r.x + r.width * anchorMax.x, r.y + r.height * anchorMax.y};
  return {amin.x + (amax.x - amin.x) * pivot.x, amin.y + (amax.y - amin.y) * pivot.y};
}

Vector3 RectTransform::localPosition() const {
  Vector2 ref = AnchorReference();
  return {ref.x + anchoredPosition.x, ref.y + anchoredPosition.y, local_position_.z};
}

void RectTransform::SetLocalPosition(Vector3 p) {
  Vector2 ref = AnchorReference();
  anchoredPosition = {p.x - ref.x, p.y - ref.y};
  // localPosition() reads back just z from here; x and y come from anchoredPosition.
  local_position_ = p;
}

Vector2 RectTransform::offsetMin() const { return anchoredPosition - Vector2::Scale(sizeDelta, pivot); }
Vector2 RectTransform::offsetMax() const { return anchoredPosition + Vector2::Scale(sizeDelta, Vector2{1, 1} - pivot); }

// Moves the lower-left edges while offsetMax stays. With pivot 0.5, anchoredPosition 10 and
// sizeDelta 100, offsetMin is -40; setting -20 gives size 80 and position 20, and offsetMax
// remains 60.
void RectTransform::SetOffsetMin(Vector2 v) {
  Vector2 offset = v - offsetMin();
  sizeDelta -= offset;
  anchoredPosition += Vector2::Scale(offset, Vector2{1, 1} - pivot);
}

void RectTransform::SetOffsetMax(Vector2 v) {
  Vector2 offset = v - offsetMax();
  sizeDelta += offset;
  anchoredPosition += Vector2::Scale(offset, pivot);
}

void RectTransform::SetSizeWithCurrentAnchors(int axis, float size) {
  Vector2 ps = ParentSize();
  if (axis == 0) {
    // Solves rect() for sizeDelta: size 300 in a parent of 800 with an anchor span of 0.5 needs
    // -100.
    sizeDelta.x = size - ps.x * (anchorMax.x - anchorMin.x);
  } else {
    sizeDelta.y = size - ps.y * (anchorMax.y - anchorMin.y);
  }
}

void RectTransform::GetWorldCorners(Vector3 out[4]) const {
  Rect r = rect();
  out[0] = TransformPoint({r.xMin(), r.yMin(), 0});
  out[1] = TransformPoint({r.xMin(), r.yMax(), 0});
  out[2] = TransformPoint({r.xMax(), r.yMax(), 0});
  out[3] = TransformPoint({r.xMax(), r.yMin(), 0});
}

}  // namespace kt
