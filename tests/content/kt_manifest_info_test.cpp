/*
 * Checks the manifest's data types without network or files: the text form of the application
 * record, reading JSON and writing it back, and the lookup of shared manifests by branch and
 * profile.
 */
#include "content/kt_manifest_info.h"

#include <gtest/gtest.h>

#include "content/kt_manifest_settings.h"
#include "platform/io/json.h"

namespace Kelto::Common::HashMD5 {
namespace {

TEST(ManifestInfoTest, ApplicationInfoToString) {
  KTApplicationInfo a;
  a.Active = true;
  a.Name = "game.apk";
  a.Version = "1.5.0";
  a.URL = "http://h/game.apk";
  a.CheckSum = "abc";
  // Larger than 4,294,967,295, so a 32-bit size could not print it in full.
  a.Size = 5'000'000'000;
  EXPECT_EQ(a.ToString(),
            "ApplicationInfo: [Active] => True, [Name] => game.apk, [Version] => 1.5.0, [URL] => http://h/game.apk, "
            "[Check Sum] => abc, [Size] => 5000000000");
  EXPECT_EQ(KTApplicationInfo{}.ToString(),
            "ApplicationInfo: [Active] => False, [Name] => , [Version] => , [URL] => , [Check Sum] => , [Size] => 0");
}

TEST(ManifestInfoTest, ReadsTheFileFormatWithCaseSensitiveNames) {
  // The size is 2^53 + 1, which a double would round to 9007199254740992, so it must be read as an
  // integer. The lower-case "infos" at the end must not replace the real list.
  auto m = kt::json::ReadText<KTManifestInfo>(R"({"Version":"3","CRC":"c","Infos":[{"Name":"a","Version":"v"}],
    "Bundles":["common"],"AppInfo":{"Active":true,"Name":"g","Version":"1.4","URL":"u","CheckSum":"s",
    "Size":9007199254740993,"InternalDownload":true},"infos":[{"Name":"ignored"}]})");
  EXPECT_EQ(m.Infos, (std::vector<KTFileInfo>{{"a", "v"}}));
  EXPECT_EQ(m.Bundles, std::vector<std::string>{"common"});
  EXPECT_TRUE(m.AppInfo.InternalDownload);
  EXPECT_EQ(m.AppInfo.Size, 9007199254740993);
  // Written back in field order, it reads the same.
  auto again = kt::json::ReadText<KTManifestInfo>(kt::json::WriteText(m));
  EXPECT_EQ(again.Infos, m.Infos);
  EXPECT_EQ(again.AppInfo.ToString(), m.AppInfo.ToString());
  EXPECT_EQ(kt::json::WriteText(KTFileInfo{"a", "v"}), R"({"Name":"a","Version":"v"})");
}

TEST(ManifestSettingsTest, FindsOrCreatesBranchesAndProfiles) {
  KTManifestSettings s;
  // GetBranchInfo just looks and returns null for an unknown branch, while GetManifestInfo below
  // creates the branch and the profile it is asked for.
  EXPECT_EQ(s.GetBranchInfo("main"), nullptr);
  auto android = s.GetManifestInfo("main", "Android");
  ASSERT_TRUE(android);
  android->Version = "1";
  EXPECT_EQ(s.GetManifestInfo("main", "Android"), android) << "found again, not recreated";
  EXPECT_NE(s.GetManifestInfo("main", "android"), android) << "letter case counts";
  ASSERT_NE(s.GetBranchInfo("main"), nullptr);
  // Asking for "android" added a second profile beside "Android", so a lookup with a misspelt name
  // leaves an entry behind.
  EXPECT_EQ(s.GetBranchInfo("main")->profileInfos.size(), 2u);

  auto ios = std::make_shared<KTManifestInfo>();
  s.AddManifestInfo("main", "iOS", ios);
  // Creates the branch beta on the way. Both branches now share one manifest object, so a change
  // through either is seen in both.
  s.AddManifestInfo("beta", "Android", ios);
  EXPECT_EQ(s.GetManifestInfo("main", "iOS"), ios);
  EXPECT_EQ(s.GetManifestInfo("beta", "Android"), ios);
  auto replacement = std::make_shared<KTManifestInfo>();
  s.AddManifestInfo("main", "Android", replacement);
  EXPECT_EQ(s.GetManifestInfo("main", "Android"), replacement);
  EXPECT_EQ(s.branchInfos.size(), 2u);
  // The replacement reused its entry, leaving Android, android and iOS.
  EXPECT_EQ(s.GetBranchInfo("main")->profileInfos.size(), 3u);
}

}  // namespace
}  // namespace Kelto::Common::HashMD5
