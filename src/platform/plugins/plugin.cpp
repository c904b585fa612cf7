#include "platform/plugins/plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace kt {
namespace {

struct Opened {
  void* api = nullptr;
  std::string why;
};

std::map<std::string, Opened>& opened() {
  static std::map<std::string, Opened> m;
  return m;
}

Opened Load(const std::string& name, int version) {
  const std::string path = Plugin::Directory() + "/" + name + ".so";
  // RTLD_LOCAL: a plugin's libraries serve it alone and do not interpose on the shell's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return {nullptr, e ? e : "cannot open " + path};
  }
  std::string entry = "kt_plugin_" + name;
  for (char& c : entry)
    if (c == '-') c = '_';
  using Entry = void* (*)(int);
  auto* fn = reinterpret_cast<Entry>(::dlsym(handle, entry.c_str()));
  void* api = fn ? fn(version) : nullptr;
  if (api) return {api, {}};
  // Not ours, or of another build: its libraries need not stay mapped.
  ::dlclose(handle);
  if (!fn) return {nullptr, path + " has no entry " + entry};
  return {nullptr, path + " is of another ktshell build (interface " + std::to_string(version) + " not offered)"};
}

}  // namespace

std::string Plugin::Directory() {
  // Not for a program running with more rights than its caller (set-user-ID).
  if (const char* dir = ::secure_getenv("KTSHELL_PLUGIN_DIR"); dir && *dir) return dir;
  // The object this code is in: libktshell, or a binary that links the modules.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&Plugin::Directory), &info) && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) self = info.dli_fname;
    return (self.parent_path() / "ktshell").string();
  }
  return "ktshell";
}

void* Plugin::Open(const std::string& name, int version, std::string* why) {
  // The SDL side may first be asked for off the main thread (a render lane).
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = opened().find(name);
  if (it != opened().end()) return it->second.api;
  Opened o = Load(name, version);
  if (!o.api) {
    if (why) *why = o.why;
    return nullptr;
  }
  return opened().emplace(name, o).first->second.api;
}

}  // namespace kt
