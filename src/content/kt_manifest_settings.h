// Publishing records: a settings asset that keeps one manifest per branch and
// platform. The shell's own update flow does not use them; the publishing tool
// does. Lookups match text exactly (letter case counts) and the first match wins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "content/kt_manifest_info.h"

namespace Kelto::Common::HashMD5 {

struct KTProfileInfo {
  std::string platform;
  // Shared, like the reference it stands for: AddManifestInfo stores the caller's
  // record itself, so later changes to it show here.
  std::shared_ptr<KTManifestInfo> manifestInfo;

  static void JsonFields(auto& self, auto& map) {
    map("platform", self.platform);
    map("manifestInfo", self.manifestInfo);
  }
};

struct KTBranchInfo {
  std::string branch;
  std::string destURI;
  std::vector<KTProfileInfo> profileInfos;

  static void JsonFields(auto& self, auto& map) {
    map("branch", self.branch);
    map("destURI", self.destURI);
    map("profileInfos", self.profileInfos);
  }
};

struct KTManifestSettings {
  std::string localURI;
  std::string localAPK;
  std::string fileName;
  std::vector<KTBranchInfo> branchInfos;

  // The first branch named `branch`, or null. The pointer is valid until the
  // branch list changes.
  KTBranchInfo* GetBranchInfo(const std::string& branch);
  // The manifest of (branch, platform), creating the branch and the profile (with
  // an empty manifest) when missing.
  std::shared_ptr<KTManifestInfo> GetManifestInfo(const std::string& branch, const std::string& platform);
  // Stores `mInfo` as the manifest of (branch, platform), creating what is missing.
  void AddManifestInfo(const std::string& branch, const std::string& platform, std::shared_ptr<KTManifestInfo> mInfo);

  static void JsonFields(auto& self, auto& map) {
    map("localURI", self.localURI);
    map("localAPK", self.localAPK);
    map("fileName", self.fileName);
    map("branchInfos", self.branchInfos);
  }

 private:
  KTBranchInfo& FindOrAddBranch(const std::string& branch);
};

}  // namespace Kelto::Common::HashMD5
