// Scene nodes: a scene object's place in the tree (parent, ordered children) and
// its local position, rotation and scale; RectTransform adds the UI layout of a
// rectangle (anchors, pivot, anchored position, size) relative to its parent's.
//
// World values are derived from the parent chain on each read; nothing is cached,
// so a node moved by one component is seen at once by the next.
#pragma once

#include <vector>

#include "platform/engine/component.h"
#include "platform/engine/math.h"
#pragma GCC visibility push(default)

namespace kt {

class RectTransform;

class Transform : public Component {
 public:
  Transform() = default;
  Transform(const Transform& o)
      : Component(o), local_position_(o.local_position_), local_rotation_(o.local_rotation_), local_scale_(o.local_scale_) {}

  Transform* parent() const { return parent_; }
  // Keeps the world position, rotation and scale when `world_position_stays`.
  void SetParent(Transform* parent, bool world_position_stays = true);
  Transform* root();
  int childCount() const { return static_cast<int>(children_.size()); }
  Transform* GetChild(int index) const;
  const std::vector<Transform*>& children() const { return children_; }
  int GetSiblingIndex() const;
  void SetSiblingIndex(int index);
  void SetAsFirstSibling() { SetSiblingIndex(0); }
  void SetAsLastSibling();
  // Direct child by name, or a path of names separated by "/".
  Transform* Find(const std::string& path) const;
  bool IsChildOf(const Transform* ancestor) const;  // true for itself too

  virtual Vector3 localPosition() const { return local_position_; }
  virtual void SetLocalPosition(Vector3 p) { local_position_ = p; }
  Quaternion localRotation() const { return local_rotation_; }
  void SetLocalRotation(Quaternion q) { local_rotation_ = q; }
  Vector3 localEulerAngles() const { return local_rotation_.EulerAngles(); }
  void SetLocalEulerAngles(Vector3 e) { local_rotation_ = Quaternion::Euler(e); }
  Vector3 localScale() const { return local_scale_; }
  void SetLocalScale(Vector3 s) { local_scale_ = s; }

  Vector3 position() const;
  void SetPosition(Vector3 p);
  Quaternion rotation() const;
  void SetRotation(Quaternion q);
  Vector3 eulerAngles() const { return rotation().EulerAngles(); }
  void SetEulerAngles(Vector3 e) { SetRotation(Quaternion::Euler(e)); }
  Vector3 lossyScale() const;

  Vector3 TransformPoint(Vector3 local) const;
  Vector3 InverseTransformPoint(Vector3 world) const;

  virtual RectTransform* AsRect() { return nullptr; }

 protected:
  Vector3 local_position_{};
  Quaternion local_rotation_{};
  Vector3 local_scale_{1, 1, 1};

 private:
  friend class World;
  friend class GameObject;
  Transform* parent_ = nullptr;
  std::vector<Transform*> children_;
};

class RectTransform : public Transform {
 public:
  RectTransform() = default;
  RectTransform(const RectTransform&) = default;

  Vector2 anchorMin{0.5f, 0.5f};
  Vector2 anchorMax{0.5f, 0.5f};
  Vector2 pivot{0.5f, 0.5f};
  Vector2 anchoredPosition{};
  Vector2 sizeDelta{100, 100};

  // The rectangle in this node's local space (pivot at the origin).
  Rect rect() const;
  // Size of the parent's rectangle; for a root rect (a canvas), the screen's size
  // divided by the scale factor of its canvas scaler (see ui.h).
  Vector2 ParentSize() const;
  Vector2 offsetMin() const;
  Vector2 offsetMax() const;
  void SetOffsetMin(Vector2 v);
  void SetOffsetMax(Vector2 v);
  void SetSizeWithCurrentAnchors(int axis, float size);  // axis 0: horizontal, 1: vertical
  // World-space corners: bottom-left, top-left, top-right, bottom-right.
  void GetWorldCorners(Vector3 out[4]) const;

  // Local position follows anchors, pivot and anchoredPosition; setting it
  // moves anchoredPosition.
  Vector3 localPosition() const override;
  void SetLocalPosition(Vector3 p) override;

  RectTransform* AsRect() override { return this; }

 private:
  Vector2 AnchorReference() const;
};

}  // namespace kt
#pragma GCC visibility pop
