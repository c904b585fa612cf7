#include "content/content_store.h"

#include <filesystem>

#include "platform/engine/errors.h"
#include "platform/io/chunk_index.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"

namespace AssetManager {

// The bundle writer is built from the members, not the moved-from parameters, which relies on
// root_, version_ and platform_ being declared before bundles_.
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
      // Adding a name again updates its digest in place, so the manifest holds one entry per name.
      info.Version = md5;
      return;
    }
  manifest_.Infos.push_back({name, md5});
}

void ContentStoreWriter::AddDataFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  if (!kt::Files::IsPlainFileName(name)) throw kt::ArgumentError("data file name \"" + name + "\" is not a plain file name");
  kt::Files::WriteAllBytes(DataFolder() / name, bytes);
  List(name, kt::crypto::Md5Hex(bytes));
  IndexChunks(name);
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
  IndexChunks(n);
}

void ContentStoreWriter::IndexChunks(const std::string& name) {
  const auto path = DataFolder() / name;
  const auto index_name = name + kt::kChunkIndexSuffix;
  const auto index_path = DataFolder() / index_name;
  indexes_.erase(name);
  const auto size = std::filesystem::file_size(path);
  if (size < kt::kChunkIndexMinFileSize || size / kt::ChunkParams{}.min >= kt::kMaxChunks) {
    kt::Files::Delete(index_path);  // one left by an earlier publish of another size
    return;
  }
  const auto bytes = kt::WriteChunkIndex(kt::ChunkFile(path));
  kt::Files::WriteAllBytes(index_path, bytes);
  indexes_[name] = {index_name, kt::crypto::Sha256Hex(bytes)};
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

void ContentStoreWriter::SignWith(std::string private_pem, std::int64_t sequence) {
  kt::crypto::Ed25519PublicKeyOf(private_pem);  // a bad key fails here, before anything is written
  private_pem_ = std::move(private_pem);
  sequence_ = sequence;
}

void ContentStoreWriter::Finish(int indent) {
  bundles_.Finish(private_pem_, sequence_);
  const auto path = DataFolder() / "system.json";
  auto sig = path;
  sig += kt::kSignatureSuffix;
  for (const auto& info : manifest_.Infos)
    for (const auto& [file, index] : indexes_)
      if (info.Name == index.name)
        throw kt::ArgumentError("data file \"" + info.Name + "\" has the name of the chunk index of \"" + file +
                                "\"; rename one of them");
  auto j = kt::json::Write(manifest_);
  for (auto& entry : j["Infos"]) {
    // The player shows a total from the start with it; readers that do not know it skip it.
    entry["Size"] = std::filesystem::file_size(DataFolder() / entry["Name"].get<std::string>());
    auto it = indexes_.find(entry["Name"].get<std::string>());
    if (it != indexes_.end()) entry["Chunks"] = {{"Name", it->second.name}, {"SHA256", it->second.sha256}};
  }
  if (private_pem_.empty()) {
    kt::Files::WriteAllText(path, j.dump(indent));
    kt::Files::Delete(sig);
    return;
  }
  for (auto& entry : j["Infos"]) entry["SHA256"] = kt::crypto::Sha256FileHex(DataFolder() / entry["Name"].get<std::string>());
  j["Sequence"] = sequence_;
  const std::string text = j.dump(indent);
  kt::Files::WriteAllText(path, text);
  kt::Files::WriteAllText(sig, kt::ContentTrust::Sign(private_pem_, kt::crypto::AsBytes(text)));
}

}  // namespace AssetManager
