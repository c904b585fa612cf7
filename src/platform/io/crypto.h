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
//  - Md5FilesHex and Sha256FilesHex may hash on a few worker threads of its own for the length of
//    the one call; everything else runs on the calling thread.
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

namespace kt::crypto {

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ToHex(std::span<const std::uint8_t> bytes);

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
