// The launcher's progress screen: maps the asset loader's events onto a
// percentage and count line, a progress bar, a status line, the error text with
// a fix button that restarts the run, and an install button.
#pragma once

#include <string>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"

namespace Kelto::Components {

class KTAssetLoaderViewer : public kt::Component {
 public:
  kt::Ref<kt::Text> _text;
  kt::Ref<kt::Text> _bundleName;
  kt::Ref<kt::Slider> _progress;
  kt::Ref<kt::Button> _buttonFix;
  kt::Ref<kt::Button> _buttonInstallApp;
  std::string _appPath;
  kt::Ref<kt::GameObject> _panLoading;
  kt::Ref<kt::GameObject> _licenseLogo;

  void UpdateProgressView(float progress, int current, int total, const std::string& unit);

 protected:
  void Awake() override;
  void OnEnable() override;
  void OnDestroy() override;

 private:
  void OnManifestBeginDownload();
  void OnManifestDownloadFinished();
  void OnBeginDownload();
  void OnDownloadFinished();
  void OnDownloadError(const std::string& error);
  void OnDownloadBundle(const std::string& bundleName);
  void OnInstallApp(const std::string& appPath);
  void _OnFixClicked();
  void _OnInstallClicked();
  static void Show(const kt::Ref<kt::Button>& button, bool shown);
};

}  // namespace Kelto::Components
