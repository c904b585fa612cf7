// Ed25519 keys and signatures over EVP, the trusted-key set and its signature
// files, and parser messages that never quote the input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/io/content_trust.h"
#include "platform/io/files.h"
#include "platform/io/json.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class ContentTrustTest : public testing::Test {
 protected:
  void TearDown() override { ContentTrust::ResetForTests(); }
};

TEST_F(ContentTrustTest, KeysRoundTripThroughPemAndSignaturesVerify) {
  auto pair = crypto::Ed25519Generate();
  EXPECT_TRUE(pair.private_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(pair.public_pem.starts_with("-----BEGIN PUBLIC KEY-----"));
  auto keys = crypto::Ed25519PublicKeysFromPem(pair.public_pem);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], crypto::Ed25519PublicKeyOf(pair.private_pem));

  auto sig = crypto::Ed25519Sign(pair.private_pem, crypto::AsBytes("manifest"));
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(crypto::Ed25519Verify(keys[0], crypto::AsBytes("manifest"), sig));
  EXPECT_FALSE(crypto::Ed25519Verify(keys[0], crypto::AsBytes("manifesT"), sig));
  sig[10] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(keys[0], crypto::AsBytes("manifest"), sig));

  // Two keys in one file (a rotation), and text that holds none.
  auto other = crypto::Ed25519Generate();
  EXPECT_EQ(crypto::Ed25519PublicKeysFromPem(pair.public_pem + other.public_pem).size(), 2u);
  EXPECT_THROW(crypto::Ed25519PublicKeysFromPem("not a key"), crypto::CryptoError);
  EXPECT_THROW(crypto::Ed25519Sign(pair.public_pem, crypto::AsBytes("x")), crypto::CryptoError);
}

TEST_F(ContentTrustTest, CheckAcceptsOnlyAValidSignatureByATrustedKey) {
  auto old_key = crypto::Ed25519Generate(), new_key = crypto::Ed25519Generate(), stranger = crypto::Ed25519Generate();
  ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(old_key.public_pem + new_key.public_pem));
  const std::string bytes = R"({"Infos":[]})";
  auto sign = [&](const crypto::Ed25519KeyPair& k, const std::string& b) {
    return ContentTrust::Sign(k.private_pem, crypto::AsBytes(b));
  };
  nlohmann::json tampered = nlohmann::json::parse(sign(new_key, bytes));
  tampered["key"] = crypto::ToHex(crypto::Ed25519PublicKeyOf(old_key.private_pem));  // another trusted key's name

  struct Case {
    const char* what;
    std::string signature;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"old key", sign(old_key, bytes), nullptr},
      {"new key", sign(new_key, bytes), nullptr},
      {"bytes changed after signing", sign(new_key, bytes + " "), "does not match its bytes"},
      {"untrusted key", sign(stranger, bytes), "which this player does not trust"},
      {"signature under another trusted key's name", tampered.dump(), "does not match its bytes"},
      {"not JSON", "garbage", "not a signature"},
      {"other algorithm", R"({"algorithm":"RSA","key":"00","signature":"00"})", "not an Ed25519 signature"},
      {"short signature", R"({"algorithm":"Ed25519","key":"00","signature":"00"})", "damaged"},
  };
  for (const auto& c : cases) {
    std::string why = ContentTrust::Check(crypto::AsBytes(bytes), c.signature);
    if (c.refusal)
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
    else
      EXPECT_EQ(why, "") << c.what;
  }
  ContentTrust::SetTrustedKeys({});
  EXPECT_FALSE(ContentTrust::Enabled());
}

TEST_F(ContentTrustTest, TrustKeysFromFileNamesTheFileOnBadInput) {
  test::TempDir dir;
  auto pair = crypto::Ed25519Generate();
  Files::WriteAllText(dir / "ok.pub", pair.public_pem);
  Files::WriteAllText(dir / "bad.pub", "hello");
  ContentTrust::TrustKeysFromFile(dir / "ok.pub");
  ContentTrust::TrustKeysFromFile(dir / "ok.pub");  // the same key counts once
  EXPECT_EQ(ContentTrust::TrustedKeys().size(), 1u);
  try {
    ContentTrust::TrustKeysFromFile(dir / "bad.pub");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bad.pub"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ContentTrust::TrustKeysFromFile(dir / "missing.pub"), std::runtime_error);
}

TEST(JsonParseMessages, NeverQuoteTheInput) {
  const std::string secret = "Lk09Jh87Gf65Ds43Ap21";
  for (const std::string& text : {R"({"version":"1","private_key":")" + secret.substr(0, 12),
                                  R"({"token": )" + secret.substr(0, 12) + "}",
                                  R"({"password": "x")" + secret.substr(0, 12), R"({"a": "b" )" + secret.substr(0, 12)}) {
    try {
      auto parsed = nlohmann::json::parse(text);
      FAIL() << text << parsed.dump();
    } catch (const nlohmann::json::parse_error& e) {
      std::string message = json::ParseErrorText(e);
      EXPECT_TRUE(message.starts_with("parse error at line 1, column ")) << message;
      for (size_t i = 0; i + 6 <= 12; ++i)
        EXPECT_EQ(message.find(secret.substr(i, 6)), std::string::npos) << message;
    }
    try {
      auto parsed = json::ParseObject(text);
      FAIL() << text << parsed.dump();
    } catch (const json::ReadError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret.substr(0, 6)), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kt
