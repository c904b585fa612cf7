// The persistent key-value store: texts under text keys, kept across runs of the
// application (user settings live here).
//
// Contracts:
//  - Get of an absent key gives "" (absence and an empty value read the same;
//    Has tells them apart).
//  - A Set that returned has reached the store's file: it survives a crash of the
//    process (not necessarily a power cut; the store does not force the disk on
//    every write).
//  - Failures of the underlying store throw KeyValueStoreError naming the file
//    and the reason; nothing fails silently.
//  - Main thread only, like the rest of the shell.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

struct KeyValueStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual std::string Get(std::string_view key) = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual bool Has(std::string_view key) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual std::vector<std::string> Keys() = 0;

  // The file name of the process store inside the persistent data folder.
  static constexpr const char* kFileName = "prefs.db";

  // The process store: the SQLite store "<persistent data folder>/prefs.db",
  // opened on first use (the folder is created) and opened again when the
  // persistent data folder changes; or the store given to SetShared.
  static KeyValueStore& Shared();
  // Replaces the process store (a test double, another file); null returns to
  // the file in the persistent data folder.
  static void SetShared(std::shared_ptr<KeyValueStore> store);
};

// Opens (creating when needed) an SQLite store at `path`. Throws
// KeyValueStoreError when the file cannot be opened or is not a store.
std::unique_ptr<KeyValueStore> OpenSqliteStore(const std::filesystem::path& path);

}  // namespace kt
