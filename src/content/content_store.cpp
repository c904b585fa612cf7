#include "content/content_store.h"

#include "platform/engine/errors.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"

namespace AssetManager {

ContentStoreWriter::ContentStoreWriter(std::filesystem::path root, std::string version, std::string platform)
    : root_(std::move(root)),
      version_(std::move(version)),
      platform_(std::move(platform)),
      bundles_(root_ / ("v" + version_), platform_) {
  manifest_.Version = version_;
  manifest_.AppInfo.Version = version_;
  kt::Files::CreateDirectories(DataFolder());
}

void ContentStoreWriter::List(const std::string& name, const std::string& md5) {
  for (auto& info : manifest_.Infos)
    if (info.Name == name) {
      info.Version = md5;
      return;
    }
  manifest_.Infos.push_back({name, md5});
}

void ContentStoreWriter::AddDataFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  if (!kt::Files::IsPlainFileName(name)) throw kt::ArgumentError("data file name \"" + name + "\" is not a plain file name");
  kt::Files::WriteAllBytes(DataFolder() / name, bytes);
  List(name, kt::crypto::Md5Hex(bytes));
}

void ContentStoreWriter::AddDataFile(const std::string& name, const std::string& text) {
  AddDataFile(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void ContentStoreWriter::CopyDataFile(const std::filesystem::path& source, const std::string& name) {
  std::string n = name.empty() ? source.filename().string() : name;
  if (!kt::Files::IsPlainFileName(n)) throw kt::ArgumentError("data file name \"" + n + "\" is not a plain file name");
  auto target = DataFolder() / n;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  List(n, kt::crypto::Md5FileHex(target));
}

void ContentStoreWriter::AddBundle(const std::string& name, const kt::BundleWriter& bundle,
                                   std::vector<std::string> dependencies, bool preload) {
  bundles_.Add(name, bundle, std::move(dependencies));
  if (preload) {
    for (auto& b : manifest_.Bundles)
      if (b == name) return;
    manifest_.Bundles.push_back(name);
  }
}

void ContentStoreWriter::Finish() {
  bundles_.Finish();
  kt::Files::WriteAllText(DataFolder() / "system.json", kt::json::WriteText(manifest_, 2));
}

}  // namespace AssetManager
