// KTUtils: the static services the downloaded game code calls — money and number
// formatting, digests and the one-way cipher, platform name, capitalisation,
// clipboard and vibration, and the stepwise picture, screenshot and upload tasks.
//
// Relies on the culture layer (current culture for every format and parse), the
// io layer's crypto (MD5, SHA-256, AES-256-CBC, secure random), the device
// stand-ins, and for the tasks the web-request layer, picture coding and the
// screen framebuffer.
//
// Contracts: main thread; failures are raised as the typed errors of
// platform/engine/errors.h where noted (format, overflow, argument), the tasks
// report only through their callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/culture/decimal.h"
#include "platform/engine/math.h"
#include "platform/engine/routine.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Kelto {

class KTUtils {
 public:
  // ---- money and number formatting (current culture)

  // Short unit form: below 1,000 the plain text of the amount (every digit of
  // its scale, no groups); else the amount divided by 1,000, 1,000,000 or
  // 1,000,000,000 formatted with the matching composite format, with every
  // ".00" removed. Floats convert to decimal at 7 significant digits, doubles
  // at 15; NaN, infinities and values beyond the decimal range throw
  // OverflowError; a malformed symbol format throws FormatError.
  static std::string Convert2UnitMoney(std::int32_t value, std::string_view thousandSymbol = "{0:0.00}K",
                                       std::string_view millionSymbol = "{0:0.00}M",
                                       std::string_view billionSymbol = "{0:0.00}B");
  static std::string Convert2UnitMoney(std::int64_t value, std::string_view thousandSymbol = "{0:0.00}K",
                                       std::string_view millionSymbol = "{0:0.00}M",
                                       std::string_view billionSymbol = "{0:0.00}B");
  static std::string Convert2UnitMoney(float value, std::string_view thousandSymbol = "{0:0.00}K",
                                       std::string_view millionSymbol = "{0:0.00}M",
                                       std::string_view billionSymbol = "{0:0.00}B");
  static std::string Convert2UnitMoney(double value, std::string_view thousandSymbol = "{0:0.00}K",
                                       std::string_view millionSymbol = "{0:0.00}M",
                                       std::string_view billionSymbol = "{0:0.00}B");
  static std::string Convert2UnitMoney(const kt::Decimal& value, std::string_view thousandSymbol = "{0:0.00}K",
                                       std::string_view millionSymbol = "{0:0.00}M",
                                       std::string_view billionSymbol = "{0:0.00}B");

  // "#,##0.00": groups, two decimals, halves away from zero.
  static std::string ConvertToCurrency(double value);
  // "#,##0": groups, whole number, halves away from zero.
  static std::string ConvertToCurrencyWithoutFloating(double value);
  // Keeps only the digits and points of `s` and reads them as a double in the
  // current culture (the point as that culture reads it). FormatError when
  // nothing readable remains.
  static double InvertConvertToCurrency(std::string_view s);

  // ---- digests, cipher, device

  // Lowercase hex of the MD5 / SHA-256 digest of the text's UTF-8 bytes. A null
  // pointer is an ArgumentError.
  static std::string Md5Sum(std::string_view strToEncrypt);
  static std::string Md5Sum(const char* strToEncrypt);
  static std::string Sha256(std::string_view strToEncrypt);
  static std::string Sha256(const char* strToEncrypt);
  // Lowercase hex of AES-256-CBC (PKCS#7) over the text's ASCII bytes (other
  // characters become '?') under a key and IV drawn for this call and then
  // forgotten: 32 * (n / 16 + 1) characters, different every call, and no one
  // can decrypt it. A null pointer is an ArgumentError.
  static std::string AesEncrypt(std::string_view strToEncrypt);
  static std::string AesEncrypt(const char* strToEncrypt);

  // "Android".
  static std::string GetStringPlatform();
  // The first character upper-cased in the current culture, the rest unchanged;
  // "" for null or empty input.
  static std::string FirstCharToUpper(std::string_view input);
  static std::string FirstCharToUpper(const char* input);
  // Puts the text on the device clipboard.
  static void CopyToClipboard(std::string_view input);
  // One short vibration.
  static void Vibration();

  // ---- stepwise tasks: each call creates a routine that the caller starts on a
  // scene object (Component::StartRoutine); it stops early, without calling
  // back, when that object is destroyed or deactivated.

  using PictureCallback = std::function<void(std::shared_ptr<kt::Texture2D>)>;
  using ResultCallback = std::function<void(bool)>;

  // GETs the URL and calls back once: the decoded picture, or null when the
  // request failed or its body is no PNG or JPEG picture.
  static kt::Routine LoadImageWWW(std::string url, PictureCallback callback);
  // POSTs a multipart form of two parts, "frameCount" (the current frame number)
  // and "fileUpload" (the picture as PNG, file name `name` + ".png", type
  // "image/png"), and calls back once: true when the request ended without error.
  static kt::Routine UploadToServer(std::shared_ptr<kt::Texture2D> tex, std::string name, std::string serverUrl,
                                    ResultCallback callback);
  // Waits 1 second and the end of that frame, then captures the screen rectangle
  // (x, y from the bottom-left corner; sizes truncated) as an opaque picture.
  // Errors are logged as exceptions and call back with null.
  static kt::Routine TakeScreenShotToTexture(kt::Rect rect, PictureCallback callback);
  // Runs the screenshot on `taskOwner` and waits for it; a picture starts the
  // upload on `taskOwner` (not waited for), none calls back false.
  static kt::Routine TakeScreenShotAndUpload(kt::Component* taskOwner, kt::Rect rect, std::string name,
                                             std::string serverUrl, ResultCallback callback);
};

}  // namespace Kelto
#pragma GCC visibility pop
