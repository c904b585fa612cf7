// A module is checked whole before anything of it can act: with trusted
// publisher keys the loader takes the module only under a signed manifest
// whose SHA-256 matches its bytes, and a module the runtime refuses leaves none
// of the component types its static initialisers registered.
#include <gtest/gtest.h>

#include "codehost/code_lib_loader.h"
#include "codehost_e2e/module_fixture.h"
#include "kt_version.h"
#include "platform/codemodule/code_runtime.h"
#include "platform/engine/component_type.h"
#include "platform/io/content_trust.h"

namespace {

using kt::ContentTrust;
using kt::LogLevel;
namespace crypto = kt::crypto;

// After the failed load the registry is searched under two names, so a type left behind under
// either would be noticed. The accepted module is then loaded in the same process, so the refusal
// must not block a later load.
TEST(ModuleRegistrations, ARefusedModuleLeavesNoComponentTypeAndAnAcceptedOneItsOwn) {
  auto refused = kt::Files::ReadAllBytes(KT_REFUSED_MODULE);
  EXPECT_THROW(kt::CodeRuntime::Load(refused, "refused"), kt::BadImageFormatError);
  EXPECT_EQ(kt::ComponentRegistry::Find("Test.RefusedMarker"), nullptr);
  EXPECT_EQ(kt::ComponentRegistry::Find("marker.Marker"), nullptr);

  // Absence is checked before the load, so that finding the type afterwards can only be due to the
  // accepted module.
  EXPECT_EQ(kt::ComponentRegistry::Find("Test.AcceptedMarker"), nullptr);
  auto accepted = kt::CodeRuntime::Load(kt::Files::ReadAllBytes(KT_MARKER_MODULE), "accepted");
  ASSERT_NE(accepted->GetType("Marker.Entry"), nullptr);
  const kt::ComponentType* type = kt::ComponentRegistry::Find("Test.AcceptedMarker");
  ASSERT_NE(type, nullptr);
  EXPECT_NE(type->FindField("level"), nullptr);
  EXPECT_TRUE(static_cast<bool>(type->create));
}

// Each test trusts just the key pair made in its own SetUp. The trusted keys are process-wide
// state, so TearDown resets them; otherwise later tests would run under them.
class TrustedModule : public kt::test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    key_ = crypto::Ed25519Generate();
    ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(key_.public_pem));
  }
  void TearDown() override {
    ContentTrust::ResetForTests();
    ModuleTest::TearDown();
  }
  // The module with a manifest listing `sha256` for it, signed by `pem` (none: unsigned).
  void InstallSigned(const std::string& sha256, const std::string* pem) {
    auto bytes = kt::Files::ReadAllBytes(KT_BRIDGE_MODULE);
    kt::Files::WriteAllBytes(folder_ + "CodeLib.dll.file", bytes);
    // Version is the MD5 of the real module bytes in every case, so the MD5 never decides the
    // outcome; only the SHA-256 and the signature vary.
    std::string manifest = R"({"Infos":[{"Name":"CodeLib.dll.file","Version":")" + crypto::Md5Hex(bytes) +
                           R"(","SHA256":")" + sha256 + R"("}],"Sequence":7})";
    kt::Files::WriteAllText(folder_ + "system.json", manifest);
    // The signature covers the exact text written above: the same string goes to the file and to
    // Sign.
    if (pem) kt::Files::WriteAllText(folder_ + "system.json.sig", ContentTrust::Sign(*pem, crypto::AsBytes(manifest)));
  }
  crypto::Ed25519KeyPair key_;
};

TEST_F(TrustedModule, LoadsOnlyUnderASignedManifestWithItsSha256) {
  const std::string good = crypto::Sha256Hex(kt::Files::ReadAllBytes(KT_BRIDGE_MODULE));
  const auto stranger = crypto::Ed25519Generate();
  struct Case {
    const char* what;
    std::string sha256;
    const std::string* pem;
    const char* refusal;  // null: loaded
  } cases[] = {
      {"signed, right SHA-256", good, &key_.private_pem, nullptr},
      {"same MD5, other SHA-256", std::string(64, 'a'), &key_.private_pem, "its SHA-256 " },
      {"no SHA-256", "", &key_.private_pem, "gives no SHA-256"},
      {"unsigned", good, nullptr, "is not signed"},
      {"untrusted key", good, &stranger.private_pem, "which this player does not trust"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // InstallSigned writes no signature when `pem` is null, so the one from the case before would
    // still lie there.
    kt::Files::Delete(folder_ + "system.json.sig");
    log_.Clear();
    InstallSigned(c.sha256, c.pem);
    // A new loader per case, since the first case succeeds and its loaded state must not carry
    // over.
    CodeLibLoader loader;
    loader.LoadHotUpdateAssemblies();
    EXPECT_EQ(loader.ProjectLoaded(), c.refusal == nullptr);
    if (c.refusal) {
      // ASSERT rather than EXPECT, because the next line reads element 0.
      ASSERT_EQ(log_.Lines(LogLevel::Error).size(), 1u);
      EXPECT_NE(log_.Lines(LogLevel::Error)[0].find(c.refusal), std::string::npos) << log_.Lines(LogLevel::Error)[0];
    }
  }
}

}  // namespace

namespace {

std::string AbiOf(const std::string& stamp) { return stamp.substr(stamp.find(" abi ") + 5); }

// The stamp is read from the file: a module built against other public headers
// is refused with both stamps named, and none of its code runs.
TEST(ModuleAbiStamp, AModuleBuiltAgainstAChangedPublicHeaderIsRefusedBeforeItsCodeRuns) {
  const std::string shell = kt::ShellAbiStamp();
  ASSERT_TRUE(shell.starts_with("ktshell " KT_VERSION " abi ")) << shell;
  EXPECT_EQ(AbiOf(shell).size(), 16u);
  kt::LogCapture log;
  std::string error;
  try {
    kt::CodeRuntime::Load(kt::Files::ReadAllBytes(KT_ABI_CHANGED_MODULE));
  } catch (const kt::BadImageFormatError& e) {
    error = e.what();
  }
  const std::string head = "CodeLib.dll.file: module built against ktshell " KT_VERSION " (abi ";
  ASSERT_TRUE(error.starts_with(head)) << error;
  const std::string module_abi = error.substr(head.size(), 16);
  EXPECT_NE(module_abi, AbiOf(shell));
  EXPECT_NE(error.find("), this player is " KT_VERSION " (abi " + AbiOf(shell) + "); rebuild the module"), std::string::npos)
      << error;
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("its code ran"), std::string::npos) << line;
}

}  // namespace
