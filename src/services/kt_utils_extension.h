// KTUtilsExtension: convenience operations for the downloaded game code —
// component lookups by child path, picture loads into image widgets, deep copies
// of serialisable records, first-letter capitalisation, value tweens, and music
// and sound effects loaded from asset bundles.
//
// Relies on KTUtils (picture loads), the tweening engine, the asset-bundle
// loader and the sound manager stand-in. Main thread only.
//
// DeepClone works on types that declare themselves serialisable the way the
// io layer's records do, with a static JsonFields(self, map) listing their
// members (platform/io/json.h). Members may be records, texts, numbers, truth
// values, JSON values, vectors, text maps and shared pointers of these. The
// copy is of the whole graph: shared pointers are followed, an object reached
// twice is copied once (so shared parts stay shared and cycles end), a null
// stays null. A shared pointer whose object is of a derived class that the
// pointer's type cannot copy whole raises KTSerializationError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/game_object.h"
#include "platform/engine/routine.h"
#include "platform/engine/type_name.h"
#include "platform/engine/ui.h"
#include "platform/io/json.h"
#include "platform/tween/tween.h"
#include "services/kt_utils.h"
#pragma GCC visibility push(default)

namespace kt {
class SoundManager;
struct AudioClip;
}  // namespace kt

namespace Kelto {

struct KTSerializationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
struct AnyFieldMap {
  template <typename N, typename M>
  void operator()(const N&, M&) {}
};
}  // namespace detail

template <typename T>
concept KTSerializable = std::is_default_constructible_v<T> && requires(T& t, detail::AnyFieldMap& m) {
  T::JsonFields(t, m);
};

namespace detail {

// The same member kinds the JSON records declare.
using kt::json::detail::IsSharedPtr;
using kt::json::detail::IsTextMap;
using kt::json::detail::IsVector;

// Objects already copied in this run, by the address of the original.
using CloneMemo = std::unordered_map<const void*, std::shared_ptr<void>>;

template <typename T>
void CloneInto(const T& src, T& dst, CloneMemo& memo);

template <typename E>
std::shared_ptr<E> CloneShared(const std::shared_ptr<E>& src, CloneMemo& memo) {
  if (!src) return nullptr;
  if constexpr (std::is_polymorphic_v<E>) {
    if (typeid(*src) != typeid(E))
      throw KTSerializationError("DeepClone: an object of type " + kt::DottedName(typeid(*src)) +
                                 " is held as " + kt::DottedName(typeid(E)) +
                                 " and would lose its own members; hold it by its own type");
  }
  if (auto it = memo.find(src.get()); it != memo.end()) return std::static_pointer_cast<E>(it->second);
  auto copy = std::make_shared<std::remove_const_t<E>>();
  memo.emplace(src.get(), copy);
  CloneInto<std::remove_const_t<E>>(*src, *copy, memo);
  return copy;
}

template <typename T>
void CloneInto(const T& src, T& dst, CloneMemo& memo) {
  if constexpr (IsSharedPtr<T>::value) {
    dst = CloneShared(src, memo);
  } else if constexpr (IsVector<T>::value) {
    dst.clear();
    dst.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) CloneInto(src[i], dst[i], memo);
  } else if constexpr (IsTextMap<T>::value) {
    dst.clear();
    for (const auto& [k, v] : src) CloneInto(v, dst[k], memo);
  } else if constexpr (KTSerializable<T>) {
    // The member lists of the two objects run in the same order.
    std::vector<const void*> members;
    auto collect = [&](const auto&, const auto& m) { members.push_back(&m); };
    T::JsonFields(src, collect);
    size_t next = 0;
    auto assign = [&](const auto&, auto& m) {
      using M = std::remove_reference_t<decltype(m)>;
      CloneInto<M>(*static_cast<const M*>(members[next++]), m, memo);
    };
    T::JsonFields(dst, assign);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>,
                  "DeepClone: a member type that is not serialisable (declare JsonFields on it)");
    dst = src;
  }
}

}  // namespace detail

class KTUtilsExtension {
 public:
  // ---- lookups by a child path ("A/B": the grandchild B under the child A)

  template <typename T>
  static T* GetComponentFromPath(kt::Transform* trans, const std::string& path) {
    kt::Transform* found = Find(trans, path);
    return found ? found->gameObject()->GetComponent<T>() : nullptr;
  }
  template <typename T>
  static std::vector<T*> GetComponentsFromPath(kt::Transform* trans, const std::string& path) {
    kt::Transform* found = Find(trans, path);
    return found ? found->gameObject()->GetComponents<T>() : std::vector<T*>{};
  }
  // The found node or its active descendants.
  template <typename T>
  static T* GetComponentInChildFromPath(kt::Transform* trans, const std::string& path) {
    kt::Transform* found = Find(trans, path);
    return found ? found->gameObject()->GetComponentInChildren<T>() : nullptr;
  }
  template <typename T>
  static std::vector<T*> GetComponentsInChildFromPath(kt::Transform* trans, const std::string& path) {
    kt::Transform* found = Find(trans, path);
    return found ? found->gameObject()->GetComponentsInChildren<T>() : std::vector<T*>{};
  }

  // ---- picture loads

  // Starts KTUtils::LoadImageWWW on `behaviour` when it is alive.
  static void LoadImageWWW(kt::Component* behaviour, const std::string& url, KTUtils::PictureCallback callback);
  // Shows `defaultImage` at once (when both exist), loads the URL on
  // `behaviour`, then shows the picture, or `defaultImage` when the load failed,
  // if the image still exists.
  static void LoadImageWWW(kt::Component* behaviour, const std::string& url, kt::RawImage* image,
                           std::shared_ptr<kt::Texture2D> defaultImage = nullptr);
  // The same for a sprite image: the picture becomes a sprite covering all of it.
  static void LoadImageWWW(kt::Component* behaviour, const std::string& url, kt::Image* image,
                           std::shared_ptr<kt::Sprite> defaultImage = nullptr);

  // ---- deep copies (see the file comment)

  template <KTSerializable T>
  static std::shared_ptr<T> DeepClone(const std::shared_ptr<T>& obj) {
    detail::CloneMemo memo;
    return detail::CloneShared(obj, memo);
  }
  template <KTSerializable T>
  static T DeepClone(const T& obj) {
    detail::CloneMemo memo;
    T copy;
    detail::CloneInto(obj, copy, memo);
    return copy;
  }

  // Same as KTUtils::FirstCharToUpper.
  static std::string UppercaseFirst(std::string_view s) { return KTUtils::FirstCharToUpper(s); }
  static std::string UppercaseFirst(const char* s) { return KTUtils::FirstCharToUpper(s); }

  // ---- value tweens: `from` to `to` over `duration` seconds; every step calls
  // updateCallback(value), completion calls completedCallback (each when given).

  static kt::Tween Tween(double from, double to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(double)> updateCallback = {}, std::function<void()> completedCallback = {});
  static kt::Tween Tween(float from, float to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(float)> updateCallback = {}, std::function<void()> completedCallback = {});
  static kt::Tween Tween(std::int32_t from, std::int32_t to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(std::int32_t)> updateCallback = {},
                         std::function<void()> completedCallback = {});
  static kt::Tween Tween(std::int64_t from, std::int64_t to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(std::int64_t)> updateCallback = {},
                         std::function<void()> completedCallback = {});
  static kt::Tween Tween(kt::Vector2 from, kt::Vector2 to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(kt::Vector2)> updateCallback = {},
                         std::function<void()> completedCallback = {});
  static kt::Tween Tween(kt::Vector3 from, kt::Vector3 to, float duration, kt::Ease ease = kt::Ease::Linear,
                         std::function<void(kt::Vector3)> updateCallback = {},
                         std::function<void()> completedCallback = {});

  // ---- audio from asset bundles

  using AudioCallback = std::function<void(std::shared_ptr<kt::AudioClip>)>;
  // Starts LoadAudioAsync on the sound manager and plays the clip as music /
  // as a sound effect when one was loaded.
  static void PlayMusic(kt::SoundManager* soundManager, const std::string& url, const std::string& name);
  static void PlaySound(kt::SoundManager* soundManager, const std::string& url, const std::string& name);
  // Stepwise task: loads the asset `name` of the bundle `url` through the
  // asset-bundle loader, waiting frame by frame, then calls back with the clip
  // when one was loaded (nothing on failure).
  static kt::Routine LoadAudioAsync(std::string url, std::string name, AudioCallback callBack = {});

 private:
  static kt::Transform* Find(kt::Transform* trans, const std::string& path) {
    return kt::IsAlive(trans) ? trans->Find(path) : nullptr;
  }
};

}  // namespace Kelto
#pragma GCC visibility pop
