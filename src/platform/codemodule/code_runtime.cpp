// Loading modules from bytes through sealed memory files; see code_runtime.h.
#include "platform/codemodule/code_runtime.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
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

// The text of the ".kt_abi" section of an ELF image, read from the bytes alone:
// nothing of the module runs. Empty when the image has no such section; nullopt
// when its section table does not fit in the image.
std::optional<std::string> AbiStampOf(std::span<const std::uint8_t> image) {
  Elf64_Ehdr eh{};
  if (image.size() < sizeof eh || image[EI_CLASS] != ELFCLASS64) return std::nullopt;
  std::memcpy(&eh, image.data(), sizeof eh);
  const std::uint64_t size = image.size();
  auto fits = [size](std::uint64_t offset, std::uint64_t length) { return offset <= size && length <= size - offset; };
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      !fits(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
    return std::nullopt;
  auto section = [&](std::uint64_t i) {
    Elf64_Shdr s{};
    std::memcpy(&s, image.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  if (names.sh_type == SHT_NOBITS || !fits(names.sh_offset, names.sh_size)) return std::nullopt;
  const char* table = reinterpret_cast<const char*>(image.data() + names.sh_offset);
  constexpr std::string_view kSection = ".kt_abi";
  for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_name >= names.sh_size) continue;
    const std::string_view name(table + s.sh_name, ::strnlen(table + s.sh_name, names.sh_size - s.sh_name));
    if (name != kSection) continue;
    if (s.sh_type == SHT_NOBITS || !fits(s.sh_offset, s.sh_size)) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(image.data() + s.sh_offset);
    return std::string(text, ::strnlen(text, s.sh_size));
  }
  return std::string();
}

// "ktshell 1.1.0 abi 9c1e..." -> ("1.1.0", "9c1e...").
std::pair<std::string, std::string> SplitStamp(const std::string& stamp) {
  constexpr std::string_view kHead = "ktshell ", kAbi = " abi ";
  const size_t abi = stamp.find(kAbi);
  if (!stamp.starts_with(kHead) || abi == std::string::npos) return {"?", stamp};
  return {stamp.substr(kHead.size(), abi - kHead.size()), stamp.substr(abi + kAbi.size())};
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

  // The ABI stamp first: a module built against other public headers may lay
  // out the shell's types otherwise, and its static initialisers would already
  // run inside dlopen.
  const auto [shell_version, shell_abi] = SplitStamp(ShellAbiStamp());
  const std::optional<std::string> stamp = AbiStampOf(image);
  if (!stamp)
    throw BadImageFormatError(fmt::format("could not load {0}: {0} is damaged (its section table lies beyond its end)", label));
  if (stamp->empty())
    throw BadImageFormatError(fmt::format(
        "{} carries no ABI stamp: it was not built with kt_add_game_module against this SDK; this player is {} (abi {})",
        label, shell_version, shell_abi));
  if (const auto [version, abi] = SplitStamp(*stamp); abi != shell_abi)
    throw BadImageFormatError(fmt::format(
        "{}: module built against ktshell {} (abi {}), this player is {} (abi {}); rebuild the module against this "
        "player's SDK",
        label, version, abi, shell_version, shell_abi));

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
