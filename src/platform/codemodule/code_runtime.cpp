// Loading modules from bytes through sealed memory files; see code_runtime.h.
#include "platform/codemodule/code_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/engine/component_type.h"

namespace kt {

namespace {

struct LoadedImage {
  int fd;
  void* handle;
};

// Never closed: see the file comment of code_runtime.h.
std::vector<LoadedImage>& Loaded() {
  static std::vector<LoadedImage> loaded;
  return loaded;
}

std::string SystemError(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

void WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw BadImageFormatError(SystemError("could not fill the module's memory file"));
    }
    done += static_cast<size_t>(n);
  }
}

// The dynamic linker names the file by its /proc path; the label reads better.
std::string LinkerError(const std::string& path, std::string_view label) {
  const char* e = ::dlerror();
  std::string text = e ? e : "unknown error";
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path))
    text.replace(at, path.size(), std::string(label));
  return text;
}

}  // namespace

std::string_view ToString(MetadataResult result) {
  switch (result) {
    case MetadataResult::OK: return "OK";
    case MetadataResult::EmptyImage: return "EmptyImage";
  }
  return "Unknown";
}

MetadataResult CodeRuntime::LoadSupplementaryMetadata(std::span<const std::uint8_t> image, MetadataMode) {
  return image.empty() ? MetadataResult::EmptyImage : MetadataResult::OK;
}

std::shared_ptr<const CodeModule> CodeRuntime::Load(std::span<const std::uint8_t> image, std::string_view label) {
  static constexpr std::uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (image.size() < 64 || std::memcmp(image.data(), kElfMagic, 4) != 0)
    throw BadImageFormatError(fmt::format("{} is not a loadable library (no ELF header)", label));

  std::string name(label.empty() ? "code-module" : label);
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw BadImageFormatError(SystemError("could not create the module's memory file"));
  void* handle = nullptr;
  try {
    WriteAll(fd, image);
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
      throw BadImageFormatError(SystemError("could not seal the module's memory file"));

    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    // The module's static initialisers run inside dlopen and register its
    // component types; those take effect only once every check below passed.
    ComponentRegistry::BeginStaging();
    ::dlerror();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw BadImageFormatError(fmt::format("could not load {}: {}", label, LinkerError(path, label)));

    auto entry = reinterpret_cast<KtCodeModuleEntry>(::dlsym(handle, KT_CODE_MODULE_ENTRY_SYMBOL));
    if (!entry)
      throw BadImageFormatError(
          fmt::format("{} is not a game module (it exports no {})", label, KT_CODE_MODULE_ENTRY_SYMBOL));
    int module_abi = 0;
    const CodeModule* module = entry(kCodeModuleAbi, &module_abi);
    if (module_abi != kCodeModuleAbi || !module)
      throw BadImageFormatError(fmt::format("{} was built for code-module interface {}, this shell has {}", label,
                                            module_abi, kCodeModuleAbi));
    if (!module->RegistrationErrors().empty())
      throw BadImageFormatError(
          fmt::format("{} has a broken class table: {}", label, fmt::join(module->RegistrationErrors(), "; ")));

    ComponentRegistry::CommitStaged();
    Loaded().push_back({fd, handle});
    // The description lives in the module's static storage, which stays loaded.
    return std::shared_ptr<const CodeModule>(module, [](const CodeModule*) {});
  } catch (...) {
    ComponentRegistry::DiscardStaged();
    if (handle) {
      // A library with unique symbols (template statics) is never unloaded, and
      // the dynamic linker knows it by its /proc path: closing the descriptor
      // would let the next module get the same path and be handed this one.
      ::dlclose(handle);
      Loaded().push_back({fd, nullptr});
    } else {
      ::close(fd);
    }
    throw;
  }
}

}  // namespace kt
