#include "platform/io/crypto.h"

#include <gtest/gtest.h>

#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace kt::crypto {
namespace {

TEST(CryptoTest, PublishedDigests) {
  struct Case {
    std::string input, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // UTF-8 bytes of "é" (c3 a9), not one byte per letter
      {"\xc3\xa9", "66ddcd97cfdeabb2f6fb8a999b4bc76f", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input;
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input;
  }
}

TEST(CryptoTest, StreamingAndFileMd5AgreeWithWhole) {
  std::string big(1'000'003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  Md5 stream;
  for (size_t i = 0; i < big.size(); i += 4096) stream.Update(std::string_view(big).substr(i, 4096));
  std::string whole = Md5Hex(big);
  EXPECT_EQ(stream.FinishHex(), whole);

  test::TempDir dir;
  Files::WriteAllText(dir / "big.bin", big);
  EXPECT_EQ(Md5FileHex(dir / "big.bin"), whole);
  EXPECT_THROW(Md5FileHex(dir / "missing"), IoError);
}

TEST(CryptoTest, ManyFilesHashInOrderWithEmptyForMissing) {
  test::TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string content(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i % 26));
    if (i % 7 == 3) {
      expected.push_back("");  // never written
    } else {
      Files::WriteAllText(dir / std::to_string(i), content);
      expected.push_back(Md5Hex(content));
    }
    paths.push_back(dir / std::to_string(i));
  }
  Files::CreateDirectories(dir / "folder");
  paths.push_back(dir / "folder");  // a folder is not a file
  expected.push_back("");
  EXPECT_EQ(Md5FilesHex(paths, 4), expected);
  EXPECT_EQ(Md5FilesHex(paths, 1), expected);
  EXPECT_TRUE(Md5FilesHex({}).empty());
}

TEST(CryptoTest, AesRoundTripsAndHasPkcs7Length) {
  auto key = RandomBytes(32), iv = RandomBytes(16);
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    Bytes plain(n, 0x41);
    auto cipher = Aes256CbcEncrypt(plain, key, iv);
    EXPECT_EQ(cipher.size(), 16 * (n / 16 + 1)) << n;
    EXPECT_EQ(Aes256CbcDecrypt(cipher, key, iv), plain) << n;
  }
  EXPECT_THROW(Aes256CbcEncrypt(Bytes(3), RandomBytes(16), iv), CryptoError);
  EXPECT_THROW(Aes256CbcEncrypt(Bytes(3), key, RandomBytes(8)), CryptoError);
}

TEST(CryptoTest, AesKnownVector) {
  // NIST SP 800-38A F.2.5, first block (CBC-AES256), plus the PKCS#7 block.
  auto hex = [](std::string_view h) {
    Bytes b;
    for (size_t i = 0; i < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
  };
  auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = hex("000102030405060708090a0b0c0d0e0f");
  auto out = Aes256CbcEncrypt(hex("6bc1bee22e409f96e93d7e117393172a"), key, iv);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(ToHex(std::span(out).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
}

TEST(CryptoTest, RandomKeyEncryptionDiffersEveryCall) {
  auto a = Aes256CbcEncryptWithRandomKey(AsBytes("fifteen chars!!"));
  auto b = Aes256CbcEncryptWithRandomKey(AsBytes("fifteen chars!!"));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(Aes256CbcEncryptWithRandomKey(AsBytes("sixteen chars!!!")).size(), 32u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(CryptoTest, ToAsciiReplacesEachNonAsciiCodePoint) {
  EXPECT_EQ(ToAscii("abc"), "abc");
  EXPECT_EQ(ToAscii("caf\xc3\xa9"), "caf?");             // two bytes, one letter
  EXPECT_EQ(ToAscii("\xe2\x82\xac" "1"), "?1");          // euro sign
  EXPECT_EQ(ToAscii("\xf0\x9f\x82\xa1"), "?");           // playing card, outside the BMP
  EXPECT_EQ(ToAscii("\xff\xc3"), "??");                  // ill-formed: one per byte
}

}  // namespace
}  // namespace kt::crypto
