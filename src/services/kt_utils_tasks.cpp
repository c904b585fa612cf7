// KTUtils stepwise tasks: picture loads, screenshots and their upload.
#include "platform/engine/component.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/media/picture.h"
#include "platform/render/screen_buffer.h"
#include "platform/web/web_request.h"
#include "services/kt_utils.h"

namespace Kelto {

// Picture and upload tasks written as coroutines that wait on web requests or engine frames and
// then report through an optional callback. A picture task reports failure as a null picture, and
// an upload reports it as false, so callers need no exception handling for the failures caught
// here. TakeScreenShotAndUpload chains the others: it runs the capture as a routine on its owner,
// and the capture's callback starts the upload on the same owner.
kt::Routine KTUtils::LoadImageWWW(std::string url, PictureCallback callback) {
  std::unique_ptr<kt::WebRequest> request = kt::WebRequest::Get(url);
  co_await *request;
  std::shared_ptr<kt::Texture2D> picture;
  if (request->Error().empty()) {
    std::string why;
    picture = kt::DecodePicture(request->Bytes(), &why);
    if (!picture) kt::Log::Warningf("LoadImageWWW: {} from \"{}\"", why, url);
  }
  request.reset();
  if (callback) callback(std::move(picture));
}

kt::Routine KTUtils::UploadToServer(std::shared_ptr<kt::Texture2D> tex, std::string name, std::string serverUrl,
                                    ResultCallback callback) {
  std::vector<std::uint8_t> png;
  // Encoding happens before a request exists, so a null picture or an encoder error ends in a log
  // entry and false without touching the network.
  try {
    if (!tex) throw kt::ArgumentError("UploadToServer: no picture to upload");
    png = kt::EncodePng(*tex);
  } catch (const std::exception& e) {
    kt::Log::Exception(e);
    if (callback) callback(false);
    co_return;
  }
  kt::WebForm form;
  form.AddField("frameCount", std::to_string(kt::Time::frameCount()));
  form.AddBinaryData("fileUpload", std::move(png), name + ".png", "image/png");
  std::unique_ptr<kt::WebRequest> request = kt::WebRequest::Post(serverUrl, form);
  co_await *request;
  const bool ok = request->Error().empty();
  request.reset();
  if (callback) callback(ok);
}

kt::Routine KTUtils::TakeScreenShotToTexture(kt::Rect rect, PictureCallback callback) {
  // The wait for the end of the frame comes last, so the pixels are read once that frame is drawn.
  co_await kt::WaitSeconds{1};
  co_await kt::EndOfFrame{};
  std::shared_ptr<kt::Texture2D> picture;
  try {
    // The casts drop fractions: a width of 99.9 captures 99 pixels, and 0.5 becomes 0 and is
    // refused.
    const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
    if (w <= 0 || h <= 0)
      throw kt::ArgumentError("TakeScreenShotToTexture: the rectangle has no pixels (" + std::to_string(rect.width) +
                              " x " + std::to_string(rect.height) + ")");
    auto shot = std::make_shared<kt::Texture2D>();
    shot->width = w;
    shot->height = h;
    // Four bytes per pixel; widening first keeps the product out of int arithmetic. 1920 x 1080
    // takes 8294400 bytes.
    shot->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    kt::ScreenBuffer::Main().ReadPixels(rect, *shot, 0, 0);
    // Assigned only after the read succeeded, so an exception leaves the picture null for the
    // callback.
    picture = std::move(shot);
  } catch (const std::exception& e) {
    kt::Log::Exception(e);
  }
  if (callback) callback(std::move(picture));
}

kt::Routine KTUtils::TakeScreenShotAndUpload(kt::Component* taskOwner, kt::Rect rect, std::string name,
                                             std::string serverUrl, ResultCallback callback) {
  kt::Ref<kt::Component> owner(taskOwner);
  if (!owner) co_return;
  auto inner = [owner, name, serverUrl, callback](std::shared_ptr<kt::Texture2D> picture) {
    if (picture) {
      // The owner is tested again because it may have gone during the capture. The upload is a
      // separate routine: the loop below waits for the capture alone, so only the callback tells
      // when the upload has ended.
      if (owner) owner->StartRoutine(UploadToServer(std::move(picture), name, serverUrl, callback));
    } else if (callback) {
      callback(false);
    }
  };
  kt::RoutineHandle shot = owner->StartRoutine(TakeScreenShotToTexture(rect, inner));
  // A loop rather than co_await WaitUntil{lambda}: g++ 12 destroys a capturing
  // temporary of a co_await expression twice.
  while (shot.Running()) co_await kt::NextFrame{};
}

}  // namespace Kelto
