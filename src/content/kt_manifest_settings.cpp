/*
 * Finds or creates the manifest kept for a branch and platform, by linear search through nested
 * vectors. Both manifest calls go through FindOrAddBranch, so even a lookup can grow the lists.
 */
#include "content/kt_manifest_settings.h"

namespace Kelto::Common::HashMD5 {
namespace {
KTProfileInfo* FindProfile(KTBranchInfo& b, const std::string& platform) {
  for (auto& p : b.profileInfos)
    if (p.platform == platform) return &p;
  return nullptr;
}
}  // namespace

KTBranchInfo* KTManifestSettings::GetBranchInfo(const std::string& branch) {
  for (auto& b : branchInfos)
    if (b.branch == branch) return &b;
  return nullptr;
}

KTBranchInfo& KTManifestSettings::FindOrAddBranch(const std::string& branch) {
  if (auto* b = GetBranchInfo(branch)) return *b;
  // Growing the vector can move its elements, so branch pointers and references obtained earlier
  // must not be used afterwards.
  branchInfos.push_back(KTBranchInfo{branch, {}, {}});
  return branchInfos.back();
}

std::shared_ptr<KTManifestInfo> KTManifestSettings::GetManifestInfo(const std::string& branch,
                                                                    const std::string& platform) {
  auto& b = FindOrAddBranch(branch);
  if (auto* p = FindProfile(b, platform)) {
    // A profile may hold a null manifest, as when AddManifestInfo was given one; filling it here
    // keeps the result non-null.
    if (!p->manifestInfo) p->manifestInfo = std::make_shared<KTManifestInfo>();
    return p->manifestInfo;
  }
  b.profileInfos.push_back(KTProfileInfo{platform, std::make_shared<KTManifestInfo>()});
  return b.profileInfos.back().manifestInfo;
}

void KTManifestSettings::AddManifestInfo(const std::string& branch, const std::string& platform,
                                         std::shared_ptr<KTManifestInfo> mInfo) {
  auto& b = FindOrAddBranch(branch);
  if (auto* p = FindProfile(b, platform)) {
    // Swaps the pointer only: whoever holds the earlier manifest keeps that object, now detached
    // from these records.
    p->manifestInfo = std::move(mInfo);
    return;
  }
  b.profileInfos.push_back(KTProfileInfo{platform, std::move(mInfo)});
}

}  // namespace Kelto::Common::HashMD5
