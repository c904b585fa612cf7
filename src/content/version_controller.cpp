/*
 * Downloads an Android package into the persistent data folder and passes the saved file to the
 * system's installer. InitDownload stores the address and starts a routine that polls the transfer
 * once a frame and feeds its progress to the slider and the label. The routine goes on to
 * InstallApp only when the request reports neither a transfer error nor a store error. The
 * isDownloading_ flag keeps two routines from transferring at once. The MD5 helpers stand apart,
 * and the download path calls neither of them.
 */
#include "content/version_controller.h"

#include <algorithm>
#include <cctype>

#include "platform/android/android_bridge.h"
#include "platform/culture/format.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/web/web_request.h"

namespace {
// Used for log text only, so "a/b.apk" is shown as "a\b.apk"; the installer gets the path with its
// own separators.
std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
}  // namespace

void VersionController::InitDownload(const std::string& url) {
  // The address is replaced even while a download runs. That request was already built from the
  // earlier one, and the new routine ends at its isDownloading_ test.
  apkURL = url;
  StartRoutine(DownloadRoutine());
}

void VersionController::UpdateProgress(float progress) {
  // Either widget may be unset. The slider takes the raw fraction and the label a percentage with
  // one decimal: 0.5 sets the slider to 0.5 and the text to 50 percent.
  if (ProgressSlider) ProgressSlider->SetValue(progress);
  if (ProgressText) ProgressText->text = kt::FormatNumber(static_cast<double>(progress) * 100.0, "F1") + "%";
}

kt::Routine VersionController::DownloadRoutine() {
  if (isDownloading_) co_return;
  isDownloading_ = true;
  const auto save_path = kt::Application::PersistentDataPath() / FolderHoldApk / ApkName;

  // The web layer streams the package to a temporary file beside its target
  // (writing off the main thread, retrying transient failures and resuming a
  // large body) and renames it over the target once the transfer is whole.
  kt::WebRequest::Options options;
  options.headers = {{"User-Agent", USER_AGENT}};
  options.body_file = kt::WebBodyFile{save_path.string(), std::nullopt, kt::Flush::ToDisk, true};
  options.retry = true;
  auto request = kt::WebRequest::Get(apkURL, std::move(options));
  while (!request->IsDone()) {
    UpdateProgress(request->Progress());
    co_await kt::NextFrame{};
  }
  const std::string save_error = request->StoreError();
  // A failed transfer ends here, before the display jumps to 100 percent. A store error falls
  // through instead, so that its warning can name the target path.
  if (!request->Error().empty() && save_error.empty()) {
    kt::Log::Error(request->Error());
    isDownloading_ = false;
    co_return;
  }
  UpdateProgress(1);
  std::string shown = Backslashed(save_path.string());
  // Cleared ahead of both remaining exits, the store failure and the install, so neither leaves
  // later downloads blocked.
  isDownloading_ = false;
  if (!save_error.empty()) {
    kt::Log::Warning("Failed To Save Data to: " + shown);
    kt::Log::Warning("Error: " + save_error);
    // Nothing was saved: handing the path to the installer would install a stale or missing file.
    co_return;
  }
  kt::Log::Info("Saved Data to: " + shown);
  InstallApp(save_path.string());
}

// Builds an ACTION_VIEW intent through the Java bridge. True means that startActivity returned
// without an exception, not that the package was installed; the user may still decline.
bool VersionController::InstallApp(const std::string& apkPath) {
  using namespace kt::android;
  try {
    kt::Log::Info("InTryBlock");
    std::string action = AsString(AndroidBridge::GetStatic("android.content.Intent", "ACTION_VIEW"));
    int new_task = AsInt(AndroidBridge::GetStatic("android.content.Intent", "FLAG_ACTIVITY_NEW_TASK"));
    auto intent = AndroidBridge::New("android.content.Intent", {action});
    auto file = AndroidBridge::New("java.io.File", {apkPath});
    auto uri = AndroidBridge::CallStatic("android.net.Uri", "fromFile", {file});
    intent->Call("setDataAndType", {uri, std::string(kPackageArchiveType)});
    intent->Call("addFlags", {new_task});
    // Naming the class sends the intent to that one activity instead of letting the system match
    // one by action and type.
    intent->Call("setClassName", {std::string("com.android.packageinstaller"),
                                  std::string("com.android.packageinstaller.PackageInstallerActivity")});
    AndroidBridge::CurrentActivity()->Call("startActivity", {intent});
    return true;
  } catch (const std::exception& e) {
    kt::Log::Error(std::string("kt::android::AndroidBridgeError: ") + e.what());
    kt::Log::Error("Failed To Instlall");
    return false;
  }
}

std::string VersionController::GetMd5Hash(kt::crypto::Md5& md5Hash, const std::string& input) {
  md5Hash.Update(input);
  return md5Hash.FinishHex();
}

bool VersionController::VerifyMd5Hash(kt::crypto::Md5& md5Hash, const std::string& input, const std::string& hash) {
  std::string got = GetMd5Hash(md5Hash, input);
  // The lengths are compared first because this form of std::equal would read past the end of a
  // shorter hash. Case is ignored, so "AB12" matches "ab12".
  return got.size() == hash.size() &&
         std::equal(got.begin(), got.end(), hash.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

KT_COMPONENT_FIELDS(VersionController) {
  t.Name("VersionController")
      .Field("ApkName", &VersionController::ApkName)
      .Field("FolderHoldApk", &VersionController::FolderHoldApk)
      .Field("apkURL", &VersionController::apkURL)
      .Field("ProgressSlider", &VersionController::ProgressSlider)
      .Field("ProgressText", &VersionController::ProgressText);
}
