#include "platform/io/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/io/file_ring.h"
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

// Large files wait for the second phase and go largest first: every result
// must still land at its own item, with both digests from the one read.
TEST(CryptoTest, JobHashesSmallAndLargeFilesForBothDigestsInItemOrder) {
  test::TempDir dir;
  std::vector<HashItem> items;
  std::vector<std::string> contents;
  for (size_t size : {10u, 3'000'000u, 0u, 5u << 20, 1'500'001u, 70'000u, 4'500'000u, 5u}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + size);
    Files::WriteAllText(dir / std::to_string(items.size()), content);
    items.push_back({dir / std::to_string(items.size())});
    contents.push_back(content);
  }
  items.push_back({dir / "missing"});
  contents.push_back("");
  for (unsigned threads : {1u, 3u, 0u}) {
    FilesHashJob job(items, kMd5 | kSha256, threads);
    const auto& results = job.Results();
    ASSERT_EQ(results.size(), items.size());
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      EXPECT_EQ(results[i].md5, Md5Hex(contents[i])) << i << " on " << threads;
      EXPECT_EQ(results[i].sha256, Sha256Hex(contents[i])) << i;
      EXPECT_EQ(results[i].stamp.size, static_cast<std::int64_t>(contents[i].size())) << i;
    }
    EXPECT_EQ(results.back().md5, "");
    EXPECT_FALSE(results.back().stamp.regular);
    EXPECT_TRUE(job.Ready());
  }
  EXPECT_EQ(Sha256FilesHex({dir / "1", dir / "missing"}), (std::vector<std::string>{Sha256Hex(contents[1]), ""}));
}

// MD5's padding takes one block or two, and the files are read in chunks: every
// length around those edges, many files side by side.
TEST(CryptoTest, ManyFilesOfEveryLengthAroundBlockAndReadEdgesHashRight) {
  test::TempDir dir;
  std::vector<size_t> sizes;
  for (size_t edge : {0u, 64u, 128u, 32768u, 65536u})
    for (size_t d = 0; d <= 10; ++d) {
      if (edge + d >= 9) sizes.push_back(edge + d - 9);  // 55 / 56 bytes into a block: one pad block or two
      sizes.push_back(edge + d);
    }
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> md5, sha;
  for (size_t n = 0; n < sizes.size(); ++n) {
    std::string content(sizes[n], '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + n);
    paths.push_back(dir / std::to_string(n));
    Files::WriteAllText(paths.back(), content);
    md5.push_back(Md5Hex(content));
    sha.push_back(Sha256Hex(content));
  }
  for (unsigned threads : {1u, 2u}) EXPECT_EQ(Md5FilesHex(paths, threads), md5) << threads;
  std::vector<HashItem> items;
  for (const auto& p : paths) items.push_back({p});
  auto both = HashFiles(items, kMd5 | kSha256, 1);
  for (size_t n = 0; n < sizes.size(); ++n) {
    EXPECT_EQ(both[n].md5, md5[n]) << sizes[n];
    EXPECT_EQ(both[n].sha256, sha[n]) << sizes[n];
  }
}

// A digest taken earlier stands only while the file is what it was.
TEST(CryptoTest, KnownDigestsStandOnlyForFilesWithTheSameStamp) {
  test::TempDir dir;
  for (auto name : {"same", "replaced", "shrunk", "removed"}) Files::WriteAllText(dir / name, std::string(100, 'a'));
  Files::WriteAllText(dir / "large", std::string(2'000'000, 'a'));
  std::vector<HashItem> items;
  for (auto name : {"same", "replaced", "shrunk", "removed", "appeared", "large"}) items.push_back({dir / name});
  auto known = HashFiles(items, kMd5);
  // Known digests for the unchanged files are kept as given: marked to tell.
  known[0].md5 = "kept";
  known[5].md5 = "kept too";
  Files::WriteAllText(dir / "new", "b");
  std::filesystem::rename(dir / "new", dir / "replaced");  // another inode
  std::filesystem::resize_file(dir / "shrunk", 10);       // in place
  Files::Delete(dir / "removed");
  Files::WriteAllText(dir / "appeared", "c");
  for (size_t i = 0; i < items.size(); ++i) items[i].known = &known[i];
  auto again = HashFiles(items, kMd5);
  EXPECT_EQ(again[0].md5, "kept");
  EXPECT_EQ(again[1].md5, Md5Hex(std::string("b")));
  EXPECT_EQ(again[2].md5, Md5Hex(std::string(10, 'a')));
  EXPECT_EQ(again[3].md5, "");
  EXPECT_EQ(again[4].md5, Md5Hex(std::string("c")));
  EXPECT_EQ(again[5].md5, "kept too");
  // Digests of another kind than asked for do not stand in.
  EXPECT_EQ(HashFiles(items, kMd5 | kSha256)[0].md5, Md5Hex(std::string(100, 'a')));
}

TEST(CryptoTest, OnlyFilesOpenedAfterTheMarkAreFresh) {
  test::TempDir dir;
  for (auto name : {"a", "b"}) Files::WriteAllText(dir / name, name);
  // The job's one worker waits in the open of the pipe until the mark is made.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  FilesHashJob job({{dir / "pipe"}, {dir / "a"}, {dir / "b"}}, kMd5, 1);
  job.MarkFresh();
  const int writer = ::open((dir / "pipe").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  const auto& results = job.Results();
  EXPECT_TRUE(results[1].fresh);
  EXPECT_TRUE(results[2].fresh);
  EXPECT_EQ(results[2].md5, Md5Hex(std::string("b")));
  // Digests taken before a mark stay as they were: their stamps need comparing.
  FilesHashJob early({{dir / "a"}}, kMd5);
  const auto& taken = early.Results();
  early.MarkFresh();
  EXPECT_FALSE(taken[0].fresh);
}

TEST(CryptoTest, JobDestroyedWhileHashingStopsWithoutHanging) {
  test::TempDir dir;
  Files::WriteAllText(dir / "f", std::string(1 << 20, 'x'));
  std::vector<HashItem> items(5000, HashItem{dir / "f"});
  for (int round = 0; round < 5; ++round) FilesHashJob job(items, kMd5, 4);
}

// A folder's files hashed through the workers' rings or with plain system
// calls (where the system refuses rings): the results, or the first error.
struct Hashed {
  std::vector<FileDigests> results;
  std::string error;
};

Hashed HashIn(const std::filesystem::path& dir, std::vector<HashItem> items, bool rings, bool fresh = false) {
  detail::FileRing::SetAllowed(rings);
  Hashed out;
  try {
    FilesHashJob job(std::move(items), kMd5 | kSha256, 0, dir, fresh);
    out.results = job.Results();
  } catch (const IoError& e) {
    out.error = e.what();
  }
  detail::FileRing::SetAllowed(true);
  return out;
}

// Where the two ways differ, item by item; empty when they agree.
std::string Differences(const Hashed& a, const Hashed& b) {
  std::string out;
  if (a.error != b.error) out += "error \"" + a.error + "\" against \"" + b.error + "\"\n";
  if (a.results.size() != b.results.size()) return out + "result counts differ\n";
  for (size_t i = 0; i < a.results.size(); ++i) {
    const auto &x = a.results[i], &y = b.results[i];
    if (x.md5 != y.md5 || x.sha256 != y.sha256 || !(x.stamp == y.stamp) || x.fresh != y.fresh)
      out += "item " + std::to_string(i) + ": " + x.md5 + " fresh " + std::to_string(x.fresh) + " size " +
             std::to_string(x.stamp.size) + " against " + y.md5 + " fresh " + std::to_string(y.fresh) + " size " +
             std::to_string(y.stamp.size) + "\n";
  }
  return out;
}

TEST(CryptoTest, RingsAndPlainCallsGiveTheSameDigestsStampsAndFreshMarks) {
  if (!detail::FileRing::Usable()) GTEST_SKIP() << "this system refuses io_uring: only the plain calls run";
  test::TempDir dir;
  std::vector<HashItem> items;
  std::vector<std::string> contents;
  // Around the lanes' 32 kB reads, a busy file and one for phase two.
  for (size_t size : {0u, 100u, 32767u, 32768u, 32769u, 70'000u, 1'500'000u, 5'000'000u}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + size);
    Files::WriteAllText(dir / std::to_string(items.size()), content);
    items.push_back({std::to_string(items.size())});
    contents.push_back(content);
  }
  const size_t files = items.size();
  Files::CreateDirectories(dir / "folder");
  // A FIFO where a file should be: an empty result, never a read that waits for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (auto name : {"missing", "folder", "0/under-a-file", "fifo"}) items.push_back({name});

  for (bool fresh : {false, true}) {
    const Hashed ring = HashIn(dir.path(), items, true, fresh), plain = HashIn(dir.path(), items, false, fresh);
    EXPECT_EQ(Differences(ring, plain), "") << "fresh " << fresh;
    ASSERT_EQ(ring.results.size(), items.size());
    for (size_t i = 0; i < files; ++i) {
      EXPECT_EQ(ring.results[i].md5, Md5Hex(contents[i])) << i;
      EXPECT_EQ(ring.results[i].stamp.size, static_cast<std::int64_t>(contents[i].size())) << i;
      EXPECT_EQ(ring.results[i].fresh, fresh) << i;
    }
    EXPECT_EQ(ring.results[files].fresh, fresh);  // nothing there, as of the mark
    EXPECT_FALSE(ring.results[files + 1].fresh);  // a folder: no file to vouch for
    EXPECT_EQ(ring.results[files + 2].md5, "");
    EXPECT_EQ(ring.results[files + 3].md5, "");
    EXPECT_FALSE(ring.results[files + 3].stamp.regular);
  }

  // Known digests: kept for the files whose stamp stands, taken again for the
  // one replaced since, alike both ways.
  Hashed known = HashIn(dir.path(), items, false);
  for (auto& d : known.results) d.md5 = d.md5.empty() ? "" : "kept";
  Files::WriteAllText(dir / "new", "b");
  std::filesystem::rename(dir / "new", dir / "1");
  for (size_t i = 0; i < items.size(); ++i) items[i].known = &known.results[i];
  const Hashed ring = HashIn(dir.path(), items, true), plain = HashIn(dir.path(), items, false);
  EXPECT_EQ(Differences(ring, plain), "");
  EXPECT_EQ(ring.results[0].md5, "kept");
  EXPECT_EQ(ring.results[1].md5, Md5Hex(std::string("b")));
  EXPECT_EQ(ring.results[7].md5, "kept");
}

TEST(CryptoTest, RingsAndPlainCallsFailAlikeOnWhatCannotBeRead) {
  if (!detail::FileRing::Usable()) GTEST_SKIP() << "this system refuses io_uring: only the plain calls run";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Files::WriteAllText(dir / "fine", "fine");
  Files::WriteAllText(dir / "locked", "locked");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // Each case after a file that reads, so that the error is not the first thing the lanes meet.
  auto compare = [&](const char* name) {
    const std::vector<HashItem> items{{"fine"}, {name}};
    const Hashed ring = HashIn(dir.path(), items, true), plain = HashIn(dir.path(), items, false);
    std::string out = Differences(ring, plain);
    if (ring.error.find(name) == std::string::npos) out += std::string("no error naming ") + name + ": " + ring.error;
    return out;
  };
  EXPECT_EQ(compare("loop"), "");
  if (::geteuid() != 0) {
    EXPECT_EQ(compare("locked"), "");
    return;
  }
  // Root reads any file: a child that gave root up tries the locked one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string out = compare("locked");
    if (!out.empty()) std::fprintf(stderr, "%s\n", out.c_str());
    ::_exit(out.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "(3: the child could not give root up)";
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
