#include "platform/bundles/bundle_store.h"

#include "platform/engine/errors.h"
#include "platform/io/chunk_index.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace kt {

BundleStoreWriter::BundleStoreWriter(std::filesystem::path root, std::string platform)
    : root_(std::move(root)), platform_(std::move(platform)) {
  if (!Files::IsPlainFileName(platform_)) throw ArgumentError("platform folder \"" + platform_ + "\" is not a plain name");
}

std::string BundleStoreWriter::Add(const std::string& name, const BundleWriter& bundle, std::vector<std::string> dependencies) {
  if (!IsSafeRelativeName(name)) throw ArgumentError("bundle name \"" + name + "\" is not a plain relative path");
  auto path = BundlePath(name);
  Files::CreateDirectories(path.parent_path());
  bundle.Write(path);
  std::string md5 = crypto::Md5FileHex(path);
  manifest_.bundles[name] = {md5, std::move(dependencies)};
  auto index_path = path;
  index_path += kChunkIndexSuffix;
  manifest_.chunks.erase(name);
  const auto size = std::filesystem::file_size(path);
  manifest_.sizes[name] = size;
  if (size < kChunkIndexMinFileSize || size / ChunkParams{}.min >= kMaxChunks) {
    Files::Delete(index_path);  // one left by an earlier publish of another size
  } else {
    const auto bytes = WriteChunkIndex(ChunkFile(path));
    Files::WriteAllBytes(index_path, bytes);
    manifest_.chunks[name] = {name + kChunkIndexSuffix, crypto::Sha256Hex(bytes)};
  }
  return md5;
}

void BundleStoreWriter::Finish(const std::string& private_pem, std::int64_t sequence) {
  if (!private_pem.empty()) {
    for (auto& [name, info] : manifest_.bundles) manifest_.sha256[name] = crypto::Sha256FileHex(BundlePath(name));
    manifest_.sequence = sequence;
  }
  BundleWriter m;
  m.AddText(kBundleManifestAsset, manifest_.ToJson());
  auto path = root_ / platform_ / platform_;
  Files::CreateDirectories(path.parent_path());
  m.Write(path);
  auto sig = path;
  sig += kSignatureSuffix;
  if (!private_pem.empty())
    Files::WriteAllText(sig, ContentTrust::Sign(private_pem, Files::ReadAllBytes(path)));
  else
    Files::Delete(sig);
}

}  // namespace kt
