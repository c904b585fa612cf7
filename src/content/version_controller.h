// A stand-alone self-update path: download an Android package from an address
// into the persistent data folder, show the progress, and hand the file to the
// system's package installer. Only starts when some code calls InitDownload.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"

namespace kt::crypto {
class Md5;
}

class VersionController : public kt::Component {
 public:
  std::string ApkName;
  std::string FolderHoldApk = "Data";
  std::string apkURL;
  kt::Ref<kt::Slider> ProgressSlider;
  kt::Ref<kt::Text> ProgressText;

  static constexpr const char* USER_AGENT =
      "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/55.0.2883.87 "
      "Safari/537.36";

  void InitDownload(const std::string& url);
  bool InstallApp(const std::string& apkPath);
  bool isDownloading() const { return isDownloading_; }

  // Offered to other code; the component itself checks no MD5.
  static bool CheckMD5() { return true; }
  static std::string GetMd5Hash(kt::crypto::Md5& md5Hash, const std::string& input);
  static bool VerifyMd5Hash(kt::crypto::Md5& md5Hash, const std::string& input, const std::string& hash);

 private:
  void UpdateProgress(float progress);
  kt::Routine DownloadRoutine();
  bool isDownloading_ = false;
};
