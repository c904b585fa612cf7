// KTUtilsExtension: picture loads into widgets, value tweens, audio from bundles.
#include "services/kt_utils_extension.h"

#include "platform/bundles/asset_bundles.h"
#include "platform/media/sound_manager.h"

namespace Kelto {
namespace {

// Shared body of the Tween overloads. Either callback may be empty: update is tested at each step
// because calling an empty std::function throws, and completed is attached only when set.
template <typename T>
kt::Tween ValueTween(T from, T to, float duration, kt::Ease ease, std::function<void(T)> update,
                     std::function<void()> completed) {
  kt::Tween t = kt::Tweens::FromTo<T>(from, to, duration, [update = std::move(update)](T v) {
    if (update) update(v);
  });
  t.SetEase(ease);
  if (completed) t.OnComplete(std::move(completed));
  return t;
}

}  // namespace

// Starts the request as a routine on behaviour. When behaviour is not alive nothing starts and the
// callback is never called, not even with null.
void KTUtilsExtension::LoadImageWWW(kt::Component* behaviour, const std::string& url,
                                    KTUtils::PictureCallback callback) {
  if (!kt::IsAlive(behaviour)) return;
  behaviour->StartRoutine(KTUtils::LoadImageWWW(url, std::move(callback)));
}

// Shows the default at once, then the loaded picture, or the default again if the load fails.
// Without a default the present texture stays during the load, and a failure sets it to null.
void KTUtilsExtension::LoadImageWWW(kt::Component* behaviour, const std::string& url, kt::RawImage* image,
                                    std::shared_ptr<kt::Texture2D> defaultImage) {
  if (kt::IsAlive(image) && defaultImage) image->texture = defaultImage;
  // The request ends in a later frame, when the widget may be gone, so the callback keeps a handle
  // and tests it instead of holding the raw pointer.
  kt::Ref<kt::RawImage> target(image);
  LoadImageWWW(behaviour, url, [target, defaultImage](std::shared_ptr<kt::Texture2D> picture) {
    if (kt::RawImage* img = target.get()) img->texture = picture ? std::move(picture) : defaultImage;
  });
}

// Follows the same steps as the RawImage overload, but a loaded picture must first be wrapped in a
// sprite.
void KTUtilsExtension::LoadImageWWW(kt::Component* behaviour, const std::string& url, kt::Image* image,
                                    std::shared_ptr<kt::Sprite> defaultImage) {
  if (kt::IsAlive(image) && defaultImage) image->sprite = defaultImage;
  kt::Ref<kt::Image> target(image);
  LoadImageWWW(behaviour, url, [target, defaultImage](std::shared_ptr<kt::Texture2D> picture) {
    kt::Image* img = target.get();
    if (!img) return;
    // The whole picture, from (0, 0) to its width and height.
    img->sprite = picture ? kt::Sprite::FromTexture(std::move(picture)) : defaultImage;
  });
}

// The argument types pick the overload: 0.0 and 1.0 tween as doubles, while 0 and 1 select the
// 32-bit integer one, whose update receives whole numbers only. Mixing 0 with 1.0f is ambiguous
// and does not compile.
kt::Tween KTUtilsExtension::Tween(double from, double to, float duration, kt::Ease ease,
                                  std::function<void(double)> u, std::function<void()> c) {
  return ValueTween<double>(from, to, duration, ease, std::move(u), std::move(c));
}
kt::Tween KTUtilsExtension::Tween(float from, float to, float duration, kt::Ease ease, std::function<void(float)> u,
                                  std::function<void()> c) {
  return ValueTween<float>(from, to, duration, ease, std::move(u), std::move(c));
}
kt::Tween KTUtilsExtension::Tween(std::int32_t from, std::int32_t to, float duration, kt::Ease ease,
                                  std::function<void(std::int32_t)> u, std::function<void()> c) {
  return ValueTween<std::int32_t>(from, to, duration, ease, std::move(u), std::move(c));
}
kt::Tween KTUtilsExtension::Tween(std::int64_t from, std::int64_t to, float duration, kt::Ease ease,
                                  std::function<void(std::int64_t)> u, std::function<void()> c) {
  return ValueTween<std::int64_t>(from, to, duration, ease, std::move(u), std::move(c));
}
kt::Tween KTUtilsExtension::Tween(kt::Vector2 from, kt::Vector2 to, float duration, kt::Ease ease,
                                  std::function<void(kt::Vector2)> u, std::function<void()> c) {
  return ValueTween<kt::Vector2>(from, to, duration, ease, std::move(u), std::move(c));
}
kt::Tween KTUtilsExtension::Tween(kt::Vector3 from, kt::Vector3 to, float duration, kt::Ease ease,
                                  std::function<void(kt::Vector3)> u, std::function<void()> c) {
  return ValueTween<kt::Vector3>(from, to, duration, ease, std::move(u), std::move(c));
}

// The sound manager itself runs the load, so the routine depends on that object staying active. A
// failed load leaves the music as it was, since the callback is then not called.
void KTUtilsExtension::PlayMusic(kt::SoundManager* soundManager, const std::string& url, const std::string& name) {
  if (!kt::IsAlive(soundManager)) return;
  kt::Ref<kt::SoundManager> sm(soundManager);
  soundManager->StartRoutine(LoadAudioAsync(url, name, [sm](std::shared_ptr<kt::AudioClip> clip) {
    // Frames may have passed since the check at the start, so the manager is tested again through
    // its handle.
    if (clip && sm) sm->PlayMusic(clip);
  }));
}

// Loads exactly as PlayMusic does and differs only in handing the clip to PlaySound.
void KTUtilsExtension::PlaySound(kt::SoundManager* soundManager, const std::string& url, const std::string& name) {
  if (!kt::IsAlive(soundManager)) return;
  kt::Ref<kt::SoundManager> sm(soundManager);
  soundManager->StartRoutine(LoadAudioAsync(url, name, [sm](std::shared_ptr<kt::AudioClip> clip) {
    if (clip && sm) sm->PlaySound(clip);
  }));
}

// The strings are taken by value because the coroutine outlives the call that made it. Failure
// ends the routine without calling back, unlike LoadImageWWW, which reports null.
kt::Routine KTUtilsExtension::LoadAudioAsync(std::string url, std::string name, AudioCallback callBack) {
  // The coroutine keeps this shared pointer while it waits, so the operation lives until its bytes
  // have been read.
  std::shared_ptr<kt::AssetLoadOperation> op = kt::AssetBundles::LoadAssetAsync(url, name);
  if (!op) co_return;
  while (!op->finished()) co_await kt::NextFrame{};
  // A finished operation may still carry no bytes; this test guards the dereference below.
  if (!op->bytes()) co_return;
  auto clip = std::make_shared<kt::AudioClip>();
  clip->name = name;
  clip->data = *op->bytes();
  if (callBack) callBack(std::move(clip));
}

}  // namespace Kelto
