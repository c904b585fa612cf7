// libFuzzer target for the bundle (zip) reader: open any bytes as a bundle,
// read every entry under the limits, and read the bundle manifest asset with
// its dependency walks. Run with -malloc_limit_mb=64: no claim inside an
// archive may make the reader allocate more than its caps.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/bundles/bundle_archive.h"
#include "platform/engine/errors.h"
#include "platform/io/files.h"

using namespace kt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
      ("kt-fuzz-bundle-" + std::to_string(::getpid()) + ".zip");
  Files::WriteAllBytes(path, std::span<const std::uint8_t>(data, size), Flush::ToSystem);
  std::unique_ptr<BundleArchive> archive;
  try {
    archive = BundleArchive::Open(path);
  } catch (const IoError&) {
    return 0;
  }
  const auto& limits = BundleArchive::Limits();
  for (const auto& entry : archive->Entries()) {
    std::string why;
    auto bytes = archive->Read(entry, &why);
    if (bytes ? bytes->size() > limits.max_entry_size : why.empty()) std::abort();
    (void)archive->Contains(entry);
  }
  (void)archive->SceneNames();
  std::string why;
  if (auto text = archive->ReadDocument(kBundleManifestAsset, &why)) {
    if (text->size() > limits.max_document_size) std::abort();
    try {
      auto m = BundleManifest::Parse(*text);
      for (const auto& [name, info] : m.bundles) {
        auto cycle = m.FindCycle(name);
        if (!cycle.empty() && cycle.front() != cycle.back()) std::abort();
        if (cycle.empty()) {
          auto deps = m.AllDependencies(name);
          for (const auto& d : deps)
            if (d == name) std::abort();
        }
      }
    } catch (const FormatError&) {
    }
  }
  return 0;
}
