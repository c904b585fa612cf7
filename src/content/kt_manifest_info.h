// The content manifest "system.json", mapped field by field, and the publishing
// records that keep one manifest per branch and platform.
//
// Member names in the file are exactly the field names (letter case counts).
// Reading follows platform/io/json.h: unknown members are ignored, missing ones
// read as empty values, a member of the wrong type is a read error. The shell
// never writes a manifest; the publishing tool does, in field order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#pragma GCC visibility push(default)

namespace Kelto::Common::HashMD5 {

struct KTFileInfo {
  std::string Name;     // a plain file name, the same on the server and the device
  std::string Version;  // MD5 of the file, 32 lowercase hex digits; compared exactly

  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Version", self.Version);
  }
  bool operator==(const KTFileInfo&) const = default;
};

struct KTApplicationInfo {
  bool Active = false;
  std::string Name;
  std::string Version;
  std::string URL;
  std::string CheckSum;
  std::int64_t Size = 0;
  bool InternalDownload = false;

  // "ApplicationInfo: [Active] => True, [Name] => ..., [Size] => 123"
  std::string ToString() const;

  static void JsonFields(auto& self, auto& map) {
    map("Active", self.Active);
    map("Name", self.Name);
    map("Version", self.Version);
    map("URL", self.URL);
    map("CheckSum", self.CheckSum);
    map("Size", self.Size);
    map("InternalDownload", self.InternalDownload);
  }
};

struct KTManifestInfo {
  std::string Version;
  std::string CRC;
  std::vector<KTFileInfo> Infos;
  std::vector<std::string> Bundles;
  KTApplicationInfo AppInfo;

  static void JsonFields(auto& self, auto& map) {
    map("Version", self.Version);
    map("CRC", self.CRC);
    map("Infos", self.Infos);
    map("Bundles", self.Bundles);
    map("AppInfo", self.AppInfo);
  }
};

}  // namespace Kelto::Common::HashMD5
#pragma GCC visibility pop
