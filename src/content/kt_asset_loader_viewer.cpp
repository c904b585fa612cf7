/*
 * Turns the loader's events into widget changes and the two button clicks into loader calls. Awake
 * wires the buttons and sets the first visibility, OnEnable subscribes to a loader that already
 * exists, and OnDestroy takes the handlers off again. Progress display goes through
 * UpdateProgressView, whose progress value alone decides between the bar and the loading panel.
 * The package path arrives with OnInstallApp and waits in _appPath until the install button is
 * clicked. Widgets are tested before use, so a scene may leave references unset.
 */
#include "content/kt_asset_loader_viewer.h"

#include "content/kt_asset_loader_manager.h"
#include "platform/culture/format.h"

namespace Kelto::Components {

using AssetManager::KTAssetLoaderManager;

namespace {
// The loader when one exists; never creates one.
KTAssetLoaderManager* ExistingLoader() {
  // The scene search covers a loader that is present as an object while Instantiated() is still
  // false; Instance() is reached only after one of the two tests succeeds.
  if (KTAssetLoaderManager::Instantiated() || kt::FindObjectOfType<KTAssetLoaderManager>())
    return KTAssetLoaderManager::Instance();
  return nullptr;
}
}  // namespace

// Switches the button's whole game object, not just the component; an unset reference is skipped.
void KTAssetLoaderViewer::Show(const kt::Ref<kt::Button>& button, bool shown) {
  if (button) button->gameObject()->SetActive(shown);
}

void KTAssetLoaderViewer::Awake() {
  if (_buttonFix) _buttonFix->onClick.Add(this, &KTAssetLoaderViewer::_OnFixClicked);
  if (_buttonInstallApp) _buttonInstallApp->onClick.Add(this, &KTAssetLoaderViewer::_OnInstallClicked);
  Show(_buttonFix, false);
  Show(_buttonInstallApp, false);
  if (_licenseLogo) _licenseLogo->SetActive(true);
}

void KTAssetLoaderViewer::OnEnable() {
  // Runs before the loader lookup, so the view starts from zero even when there is no loader to
  // subscribe to.
  UpdateProgressView(0, 0, 0, "");
  KTAssetLoaderManager* loader = ExistingLoader();
  if (!loader) return;
  loader->OnManifestBeginDownload.Add(this, &KTAssetLoaderViewer::OnManifestBeginDownload);
  loader->OnManifestDownloadFinished.Add(this, &KTAssetLoaderViewer::OnManifestDownloadFinished);
  loader->OnBeginDownload.Add(this, &KTAssetLoaderViewer::OnBeginDownload);
  loader->OnProgress.Add(this, &KTAssetLoaderViewer::UpdateProgressView);
  loader->OnDownloadFinished.Add(this, &KTAssetLoaderViewer::OnDownloadFinished);
  loader->OnDownloadError.Add(this, &KTAssetLoaderViewer::OnDownloadError);
  loader->OnDownloadBundle.Add(this, &KTAssetLoaderViewer::OnDownloadBundle);
  loader->OnInstallApp.Add(this, &KTAssetLoaderViewer::OnInstallApp);
  Show(_buttonFix, false);
  Show(_buttonInstallApp, false);
}

void KTAssetLoaderViewer::OnDestroy() {
  if (KTAssetLoaderManager* loader = ExistingLoader()) {
    // Every enabling added the handlers; remove them all so none outlives this view.
    while (loader->OnManifestBeginDownload.Remove(this, &KTAssetLoaderViewer::OnManifestBeginDownload)) {}
    while (loader->OnManifestDownloadFinished.Remove(this, &KTAssetLoaderViewer::OnManifestDownloadFinished)) {}
    while (loader->OnBeginDownload.Remove(this, &KTAssetLoaderViewer::OnBeginDownload)) {}
    while (loader->OnProgress.Remove(this, &KTAssetLoaderViewer::UpdateProgressView)) {}
    while (loader->OnDownloadFinished.Remove(this, &KTAssetLoaderViewer::OnDownloadFinished)) {}
    while (loader->OnDownloadError.Remove(this, &KTAssetLoaderViewer::OnDownloadError)) {}
    while (loader->OnDownloadBundle.Remove(this, &KTAssetLoaderViewer::OnDownloadBundle)) {}
    while (loader->OnInstallApp.Remove(this, &KTAssetLoaderViewer::OnInstallApp)) {}
  }
  if (_buttonFix) _buttonFix->onClick.Remove(this, &KTAssetLoaderViewer::_OnFixClicked);
  if (_buttonInstallApp) _buttonInstallApp->onClick.Remove(this, &KTAssetLoaderViewer::_OnInstallClicked);
}

// A total of 0 or less drops the count line: (0.5, 3, 10, "MB") gives the percentage with "3/10MB"
// below it, while (1, 0, 0, "") gives the percentage alone. Progress is a fraction, which P2
// prints as a percentage with two decimals.
void KTAssetLoaderViewer::UpdateProgressView(float progress, int current, int total, const std::string& unit) {
  if (_text) {
    _text->text = total <= 0 ? kt::FormatString("{0:P2}", static_cast<double>(progress))
                             : kt::FormatString("{0:P2}\n{1}/{2}{3}", static_cast<double>(progress), current, total, unit);
  }
  if (_progress) _progress->SetValue(progress);
  // The bar and the loading panel exclude each other: at 0.99 the bar shows, and from 1 on the
  // panel takes its place.
  if (_progress) _progress->gameObject()->SetActive(progress < 1);
  if (_panLoading) _panLoading->SetActive(progress >= 1);
}

void KTAssetLoaderViewer::OnManifestBeginDownload() {
  if (_text) _text->text = "Checking...";
}
// Also overwrites the "Checking..." text, because UpdateProgressView rewrites the text on each
// call.
void KTAssetLoaderViewer::OnManifestDownloadFinished() { UpdateProgressView(0, 0, 0, ""); }
void KTAssetLoaderViewer::OnBeginDownload() { UpdateProgressView(0, 0, 0, ""); }
void KTAssetLoaderViewer::OnDownloadFinished() { UpdateProgressView(1, 0, 0, ""); }

// The error takes the place of the percentage, and the next progress event would overwrite it. The
// bar keeps its last value.
void KTAssetLoaderViewer::OnDownloadError(const std::string& error) {
  if (_text) _text->text = error;
  Show(_buttonFix, true);
}

void KTAssetLoaderViewer::OnDownloadBundle(const std::string& bundleName) {
  if (_bundleName) _bundleName->text = bundleName;
}

// Filling _appPath is what makes the install button work: while it is empty, _OnInstallClicked
// returns at once.
void KTAssetLoaderViewer::OnInstallApp(const std::string& appPath) {
  Show(_buttonInstallApp, true);
  UpdateProgressView(1, 0, 0, "");
  _appPath = appPath;
}

void KTAssetLoaderViewer::_OnFixClicked() {
  // Clears the error message from the text before the restarted run reports anything.
  UpdateProgressView(0, 0, 0, "");
  if (KTAssetLoaderManager* loader = ExistingLoader()) loader->FixErrors();
  Show(_buttonFix, false);
}

// Neither the button nor the path is reset here, so another click asks for the same package again.
void KTAssetLoaderViewer::_OnInstallClicked() {
  if (_appPath.empty()) return;
  if (KTAssetLoaderManager* loader = ExistingLoader()) loader->InstallApp(_appPath);
}

// _appPath is not registered, since OnInstallApp fills it at run time.
KT_COMPONENT_FIELDS(KTAssetLoaderViewer) {
  t.Name("Kelto.Components.KTAssetLoaderViewer")
      .Field("_text", &KTAssetLoaderViewer::_text)
      .Field("_bundleName", &KTAssetLoaderViewer::_bundleName)
      .Field("_progress", &KTAssetLoaderViewer::_progress)
      .Field("_buttonFix", &KTAssetLoaderViewer::_buttonFix)
      .Field("_buttonInstallApp", &KTAssetLoaderViewer::_buttonInstallApp)
      .Field("_panLoading", &KTAssetLoaderViewer::_panLoading)
      .Field("_licenseLogo", &KTAssetLoaderViewer::_licenseLogo);
}

}  // namespace Kelto::Components
