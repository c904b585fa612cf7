// Digests, cipher, signatures and randomness over OpenSSL's EVP interface: MD5
// (whole, streaming, files, many files at once), SHA-256 (whole, streaming,
// files), AES-256-CBC with PKCS#7 padding, Ed25519 key pairs and detached
// signatures, and a cryptographically secure random source.
//
// Contracts:
//  - Hex texts are lowercase, two digits per byte, no separators.
//  - Text inputs are hashed as the bytes they hold (UTF-8 for the shell's texts);
//    ToAscii gives the one-byte-per-character form some callers hash instead.
//  - Failures of the library (never expected in practice) throw CryptoError; a
//    file that cannot be read throws IoError (platform/io/files.h).
//  - Md5FilesHex, Sha256FilesHex and HashFiles hash on the calling thread and the platform's
//    worker pool (platform/engine/worker_pool.h) for the length of the one call; a FilesHashJob
//    hashes on the pool from its start until it is done or destroyed, and Results() lends the
//    calling thread to it, so a busy pool only slows a job; everything else runs on the calling
//    thread.
//  - Keys and IVs are never logged or kept by these functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#pragma GCC visibility push(default)

struct stat;

namespace kt::crypto {

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ToHex(std::span<const std::uint8_t> bytes);

// Sets the digest library up only as far as its cleanup at exit (cheap): what
// is set up after this call and destroyed at exit goes before that cleanup.
// The rest of its set-up (configuration, providers, about a millisecond) comes
// with its first use, on whichever thread that is.
void RegisterLibraryExit();

// One byte per code point of the UTF-8 text: ASCII stays, everything else
// (including each byte of ill-formed input) becomes '?'.
std::string ToAscii(std::string_view utf8);

// Streaming MD5. Not copyable; Finish may be called once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(std::span<const std::uint8_t> bytes);
  void Update(std::string_view text) { Update(AsBytes(text)); }
  std::array<std::uint8_t, 16> Finish();
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string Md5Hex(std::span<const std::uint8_t> bytes);
inline std::string Md5Hex(std::string_view text) { return Md5Hex(AsBytes(text)); }
// Reads the file in chunks. Throws IoError when it is missing or unreadable.
std::string Md5FileHex(const std::filesystem::path& path);
// One result per path, in order: the file's MD5, or an empty text for a path
// that is not a regular file. Spreads the files over up to `max_threads` workers
// (0: the machine's cores, at most 16). Throws the IoError of the first path (in
// list order) that exists but cannot be read.
std::vector<std::string> Md5FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads = 0);

std::string Sha256Hex(std::span<const std::uint8_t> bytes);
inline std::string Sha256Hex(std::string_view text) { return Sha256Hex(AsBytes(text)); }
// Reads the file in chunks. Throws IoError when it is missing or unreadable.
std::string Sha256FileHex(const std::filesystem::path& path);
// As Md5FilesHex, with SHA-256.
std::vector<std::string> Sha256FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads = 0);

// What was at a path: enough to tell that a file was written, replaced or removed
// since (a write moves the change time, to the file system's clock tick; a
// replacement, the inode). All zero when nothing was there.
struct FileStamp {
  bool regular = false;  // a regular file
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of what a stat call found.
FileStamp StampOf(const struct ::stat& sb);

// Digests of one file as hex, each empty when not asked for or when the path
// held no regular file.
struct FileDigests {
  std::string md5, sha256;
  FileStamp stamp;
  // Of a FilesHashJob: the file was opened after MarkFresh(), so the digests
  // hold for it as it was then, with no stamp to compare.
  bool fresh = false;
};

enum DigestKind : unsigned { kMd5 = 1, kSha256 = 2 };
// True when the digests cover every kind asked for (or the path held no file).
bool HoldsAll(const FileDigests& d, unsigned digests);

struct HashItem {
  std::filesystem::path path;
  // Digests taken earlier in this run (not owned; alive until the results are
  // in): kept when the path's stamp is unchanged and they hold every digest asked
  // for, otherwise the file is hashed again.
  const FileDigests* known = nullptr;
};

// Hashes many files on the worker pool while the caller goes on, each
// file read once for all the digests asked (`digests`: kMd5 | kSha256). Files
// are taken in list order, except that files over 4 MB wait and go largest
// first, so that no large file starts last. Where the processor has AVX-512,
// each worker runs the MD5s of up to sixteen smaller files side by side, and,
// with a `folder` and where the system allows io_uring, opens and reads them
// through its ring (platform/io/file_ring.h) with no descriptor of the process.
// Up to `max_threads` workers (0: the machine's cores, at most 16, and never
// more than the pool has). With a `folder`, the items' paths are relative to it.
class FilesHashJob {
 public:
  // `fresh`: as if MarkFresh() came before the job began.
  FilesHashJob(std::vector<HashItem> items, unsigned digests, unsigned max_threads = 0,
               const std::filesystem::path& folder = {}, bool fresh = false);
  // Stops taking files and waits for the files in hand.
  ~FilesHashJob();
  FilesHashJob(const FilesHashJob&) = delete;
  FilesHashJob& operator=(const FilesHashJob&) = delete;

  // True once every file is hashed; never blocks.
  bool Ready() const;
  // Files opened from now on have `fresh` in their results. Any thread.
  void MarkFresh();
  // Waits until Ready, then one result per item, in order. Throws the IoError of
  // the first item (in list order) that exists but cannot be read.
  const std::vector<FileDigests>& Results();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool joined_ = false;
};

// The same on the calling thread and helpers for the length of the call.
std::vector<FileDigests> HashFiles(std::vector<HashItem> items, unsigned digests, unsigned max_threads = 0,
                                   const std::filesystem::path& folder = {});

// Streaming SHA-256. Not copyable; FinishHex may be called once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const std::uint8_t> bytes);
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Ed25519. Keys travel as PEM texts (PKCS#8 private key, SubjectPublicKeyInfo
// public key), the form other tools read; inside the shell a public key is its
// 32 raw bytes. Signatures are 64 bytes. Bad PEM text or a key of another
// algorithm throws CryptoError; the error texts never quote the key.
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
struct Ed25519KeyPair {
  std::string private_pem;
  std::string public_pem;
};
Ed25519KeyPair Ed25519Generate();
// Every public key in the text, in order (one file may hold several PEM blocks).
std::vector<Bytes> Ed25519PublicKeysFromPem(std::string_view pem);
// The raw public key belonging to a private key.
Bytes Ed25519PublicKeyOf(std::string_view private_pem);
Bytes Ed25519Sign(std::string_view private_pem, std::span<const std::uint8_t> message);
// False for a wrong signature, a wrong key size or a signature of the wrong size.
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);
// Two hex digits per byte, either case; none on anything else.
std::optional<Bytes> FromHex(std::string_view hex);

// Bytes from the operating system's secure generator.
Bytes RandomBytes(size_t count);

constexpr size_t kAes256KeySize = 32;
constexpr size_t kAesBlockSize = 16;

// AES-256-CBC with PKCS#7 padding; the output is always 16 * (n / 16 + 1) bytes.
// Key must be 32 bytes and IV 16, otherwise CryptoError.
Bytes Aes256CbcEncrypt(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv);
// Throws CryptoError on a wrong key, IV or padding.
Bytes Aes256CbcDecrypt(std::span<const std::uint8_t> cipher, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv);
// Encrypts under a key and IV drawn fresh for this call and then wiped: the
// result cannot be decrypted by anyone, and equal inputs give different outputs.
Bytes Aes256CbcEncryptWithRandomKey(std::span<const std::uint8_t> plain);

}  // namespace kt::crypto
#pragma GCC visibility pop
