// The two loading steps and the manifest check; see code_lib_loader.h.
#include "codehost/code_lib_loader.h"

#include <exception>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/codemodule/code_runtime.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/type_name.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"

namespace {

// Brings downloaded code modules from the resource folder into the running program.
// LoadHotUpdateAssemblies sets the paths and the suffix that both steps read, then runs the
// metadata step before the main module's. A metadata image that fails is logged and passed over;
// for the main module, VerifyAgainstManifest stands between reading the bytes and giving that same
// buffer to the runtime, and refuses by throwing. The result is left in HotfixAssembly_ and
// ProjectLoaded_.
constexpr const char* kManifestName = "system.json";

// The part of the manifest that the check reads.
struct ListedFile {
  std::string Name;
  std::string Version;  // MD5, lowercase hexadecimal
  std::string SHA256;   // in signed manifests
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Version", self.Version);
    map("SHA256", self.SHA256);
  }
};
struct ListedFiles {
  std::vector<ListedFile> Infos;
  static void JsonFields(auto& self, auto& map) { map("Infos", self.Infos); }
};

// "<type>: <message>" of the exception in flight.
std::string CurrentErrorText() {
  // The bare throw raises the current exception again to learn its type, so this may be called
  // only inside a catch block; anywhere else it would end the program.
  try {
    throw;
  } catch (const std::exception& e) {
    return kt::DottedName(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Returns only when every check has passed; the first one that fails throws with its reason, which
// the caller logs.
void VerifyAgainstManifest(const std::string& folder, const std::string& file_name,
                           std::span<const std::uint8_t> bytes) {
  const std::filesystem::path manifest_path = folder + kManifestName;
  if (!kt::Files::Exists(manifest_path))
    throw CodeLibVerificationError(fmt::format("{} is not loaded: there is no {} in {} to verify it against",
                                               file_name, kManifestName, folder));
  // Read once: the text whose signature is checked is the very text parsed below.
  const std::string manifest_text = kt::Files::ReadAllText(manifest_path);
  // With trusted keys the manifest on the device is checked again here, right
  // before the module's bytes would run: its signature beside it, then the SHA-256.
  const bool trusted = kt::ContentTrust::Enabled();
  if (trusted) {
    const std::filesystem::path sig_path = folder + kManifestName + kt::kSignatureSuffix;
    if (!kt::Files::Exists(sig_path))
      throw CodeLibVerificationError(fmt::format("{} is not loaded: {} in {} is not signed (no {}{})", file_name,
                                                 kManifestName, folder, kManifestName, kt::kSignatureSuffix));
    // Check answers with the reason for a refusal, and empty text means accepted. It comes before
    // parsing, so a refused manifest is never interpreted.
    std::string why = kt::ContentTrust::Check(kt::crypto::AsBytes(manifest_text), kt::Files::ReadAllText(sig_path));
    if (!why.empty())
      throw CodeLibVerificationError(fmt::format("{} is not loaded: {} refused: {}", file_name, kManifestName, why));
  }
  ListedFiles listed;
  try {
    listed = kt::json::ReadText<ListedFiles>(manifest_text);
  } catch (const std::exception& e) {
    throw CodeLibVerificationError(
        fmt::format("{} is not loaded: {} cannot be read ({})", file_name, kManifestName, e.what()));
  }
  const ListedFile* entry = nullptr;
  // The name must match exactly, letter case included, and the first of several entries with the
  // same name decides.
  for (const auto& info : listed.Infos)
    if (info.Name == file_name) {
      entry = &info;
      break;
    }
  if (!entry)
    throw CodeLibVerificationError(
        fmt::format("{} is not loaded: {} does not list it", file_name, kManifestName));
  if (trusted) {
    const std::string sha = kt::crypto::Sha256Hex(bytes);
    // Tested apart from the comparison so that a missing or malformed hash gets its own message.
    if (!kt::IsSha256Hex(entry->SHA256))
      throw CodeLibVerificationError(
          fmt::format("{} is not loaded: the signed {} gives no SHA-256 for it", file_name, kManifestName));
    if (entry->SHA256 != sha)
      throw CodeLibVerificationError(fmt::format(
          "{} is not loaded: its SHA-256 {} differs from the SHA-256 {} that the signed {} lists", file_name, sha,
          entry->SHA256, kManifestName));
  }
  // The MD5 must match in both modes, so a signed manifest needs a correct Version as well as a
  // correct SHA256.
  const std::string actual = kt::crypto::Md5Hex(bytes);
  if (entry->Version != actual)
    throw CodeLibVerificationError(fmt::format("{} is not loaded: its MD5 {} differs from the MD5 {} that {} lists",
                                               file_name, actual, entry->Version, kManifestName));
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test comes first because the subtraction is unsigned: for "a.file" against
  // ".dll.file", 6 - 9 would wrap to a huge position and compare would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

CodeLibLoader::CodeLibLoader() : mainDll("CodeLib") {}

void CodeLibLoader::LoadHotUpdateAssemblies() {
  try {
    // The closing slash matters, since file names are appended to these folders as plain text.
    aotPath_ = kt::Application::PersistentDataPath().string() + "/resources/files/";
    hotfixPath_ = kt::Application::PersistentDataPath().string() + "/resources/files/";
    fileType = ".dll.file";
    LoadAllAOTMetadata();
    LoadAllHotUpdateDLLs();
  } catch (...) {
    // Reached by what the steps do not catch themselves, such as the main module's file not being
    // found.
    ProjectLoaded_ = false;
    kt::Log::Error(fmt::format("[HotUpdate] LoadHotUpdateAssemblies failed: {}", CurrentErrorText()));
  }
}

void CodeLibLoader::LoadAllAOTMetadata() {
  if (!kt::Files::DirectoryExists(aotPath_)) {
    kt::Log::Warning("[HotUpdate] AOT folder not found: " + aotPath_);
    return;
  }
  const std::string main_path = aotPath_ + mainDll + fileType;
  for (const auto& path : kt::Files::Enumerate(aotPath_, "*")) {
    const std::string name = path.filename().string();
    if (!EndsWith(name, fileType)) continue;
    // Both steps search the same folder, so the main module turns up here too and must be left to
    // the second step.
    if (path.string() == main_path) continue;
    // Caught per file, so that one bad image does not keep the rest from loading.
    try {
      const auto bytes = kt::Files::ReadAllBytes(path);
      const auto result = kt::CodeRuntime::LoadSupplementaryMetadata(bytes, kt::MetadataMode::SuperSet);
      kt::Log::Info(fmt::format("[HotUpdate] Loaded AOT metadata for {}: {}", name, kt::ToString(result)));
    } catch (...) {
      kt::Log::Error(fmt::format("[HotUpdate] Failed to load AOT metadata for {}: {}", path.string(),
                                 CurrentErrorText()));
    }
  }
}

void CodeLibLoader::LoadAllHotUpdateDLLs() {
  if (!kt::Files::DirectoryExists(hotfixPath_)) {
    kt::Log::Warning("[HotUpdate] HotUpdate DLL folder not found: " + hotfixPath_);
    return;
  }
  // Exact name, compared as text: a base name with separators or wildcard
  // characters can never reach a file outside the folder.
  const std::string wanted = mainDll + fileType;
  std::filesystem::path found;
  for (const auto& path : kt::Files::Enumerate(hotfixPath_, "*"))
    if (path.filename().string() == wanted) {
      found = path;
      break;
    }
  // Thrown outside the try block below, so it ends in LoadHotUpdateAssemblies' handler.
  if (found.empty())
    throw kt::IoError(fmt::format("Could not find file \"{}{}\" in the HotUpdate DLL folder", hotfixPath_, wanted));

  const std::string name = found.filename().string();
  try {
    const auto bytes = kt::Files::ReadAllBytes(found);
    // Must stay ahead of Load: its exception is what keeps a refused module from reaching the
    // runtime.
    VerifyAgainstManifest(hotfixPath_, name, bytes);
    HotfixAssembly_ = kt::CodeRuntime::Load(bytes, name);
    kt::Log::Info("[HotUpdate] Loaded " + name + " (native host, downloaded module)");
  } catch (...) {
    kt::Log::Error(
        fmt::format("[HotUpdate] Failed to load HotUpdate DLL {}: {}", found.string(), CurrentErrorText()));
  }
  // After a failure above the pointer is still null on a first call, so this turns the logged
  // error into false.
  ProjectLoaded_ = HotfixAssembly_ != nullptr;
  if (ProjectLoaded_)
    kt::Log::Info("[HotUpdate] HotUpdate assemblies loaded successfully. Main assembly: " +
                  HotfixAssembly_->FullName());
}
