#include "platform/io/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/io/files.h"

namespace kt::crypto {
namespace {

[[noreturn]] void FailCrypto(std::string_view what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw CryptoError(fmt::format("{} failed: {}", what, reason));
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) FailCrypto("Digest");
  return ToHex({out, len});
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlongs
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// Reads an open file to its end into the digest and closes it.
void HashFdInto(int fd, const std::filesystem::path& path, EVP_MD_CTX* ctx) {
  // One buffer per thread: many small files cost no allocation each.
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[256 * 1024]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 256 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n)) != 1) {
      ::close(fd);
      FailCrypto("Digest");
    }
  }
  ::close(fd);
}

void HashFileInto(const std::filesystem::path& path, EVP_MD_CTX* ctx) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(errno)));
  HashFdInto(fd, path, ctx);
}

// Digests fetched once: OpenSSL's implicit fetch at every init takes a lock
// that many hashing threads contend for.
const EVP_MD* FetchedMd5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* FetchedSha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The digest of a regular file as hex; empty when there is none at the path
// (one open instead of a stat and an open).
std::string FileHexIfPresent(const std::filesystem::path& path, const EVP_MD* md) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw IoError(fmt::format("Could not read \"{}\": {}", path.string(), std::strerror(errno)));
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return {};
  }
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ::close(fd);
    FailCrypto("digest");
  }
  HashFdInto(fd, path, ctx.get());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) FailCrypto("digest");
  return ToHex({out, len});
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string ToAscii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(utf8, i);
    out.push_back('?');
    i += len == 0 ? 1 : len;
  }
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (!ctx || !FetchedMd5() || EVP_DigestInit_ex(ctx, FetchedMd5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    FailCrypto("MD5");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) FailCrypto("MD5");
}

std::array<std::uint8_t, 16> Md5::Finish() {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    FailCrypto("MD5");
  return out;
}

std::string Md5::FinishHex() {
  auto d = Finish();
  return ToHex(d);
}

std::string Md5Hex(std::span<const std::uint8_t> bytes) { return Digest(EVP_md5(), bytes); }

std::string Md5FileHex(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) FailCrypto("MD5");
  HashFileInto(path, ctx.get());
  unsigned char out[16];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) FailCrypto("MD5");
  return ToHex({out, len});
}

namespace {
// One hash per path over a few workers; see Md5FilesHex.
std::vector<std::string> HashFiles(const std::vector<std::filesystem::path>& paths, unsigned max_threads,
                                   const EVP_MD* md) {
  std::vector<std::string> results(paths.size());
  std::vector<std::exception_ptr> errors(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      try {
        results[i] = FileHexIfPresent(paths[i], md);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  // Small files are bound by system calls, not the digest: all the cores.
  unsigned threads = max_threads ? max_threads : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
  threads = static_cast<unsigned>(std::min<size_t>(threads, paths.size()));
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& th : pool) th.join();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return results;
}
}  // namespace

std::vector<std::string> Md5FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads) {
  return HashFiles(paths, max_threads, FetchedMd5());
}

std::vector<std::string> Sha256FilesHex(const std::vector<std::filesystem::path>& paths, unsigned max_threads) {
  return HashFiles(paths, max_threads, FetchedSha256());
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) { return Digest(EVP_sha256(), bytes); }

std::string Sha256FileHex(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) FailCrypto("SHA-256");
  HashFileInto(path, ctx.get());
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) FailCrypto("SHA-256");
  return ToHex({out, len});
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    FailCrypto("SHA-256");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) FailCrypto("SHA-256");
}

std::string Sha256::FinishHex() {
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != sizeof out) FailCrypto("SHA-256");
  return ToHex({out, len});
}

// ---- Ed25519 ---------------------------------------------------------------------

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

Bio ReadBio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) FailCrypto("Reading a key");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Pkey PrivateKey(std::string_view pem) {
  Bio bio = ReadBio(pem);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) throw CryptoError("the private key is not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw CryptoError("the private key is not an Ed25519 key");
  return key;
}

Bytes RawPublic(EVP_PKEY* key) {
  Bytes raw(kEd25519PublicKeySize);
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) FailCrypto("Reading a public key");
  return raw;
}

}  // namespace

Ed25519KeyPair Ed25519Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) FailCrypto("Ed25519 key generation");
  Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    FailCrypto("Writing an Ed25519 key");
  Ed25519KeyPair out{BioText(priv.get()), BioText(pub.get())};
  // The private text is left in the memory BIO; clear it before it is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(priv.get(), &data);
  if (data && n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

std::vector<Bytes> Ed25519PublicKeysFromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  std::vector<Bytes> out;
  for (;;) {
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
      throw CryptoError("a public key in the text is not an Ed25519 key");
    out.push_back(RawPublic(key.get()));
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (out.empty()) throw CryptoError("no PEM public key (\"-----BEGIN PUBLIC KEY-----\") in the text");
  return out;
}

Bytes Ed25519PublicKeyOf(std::string_view private_pem) { return RawPublic(PrivateKey(private_pem).get()); }

Bytes Ed25519Sign(std::string_view private_pem, std::span<const std::uint8_t> message) {
  Pkey key = PrivateKey(private_pem);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    FailCrypto("Ed25519 signing");
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Bytes RandomBytes(size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) FailCrypto("Random generator");
  return out;
}

namespace {
Bytes AesCbc(bool encrypt, std::span<const std::uint8_t> in, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> iv) {
  if (key.size() != kAes256KeySize) throw CryptoError("AES-256 needs a 32-byte key");
  if (iv.size() != kAesBlockSize) throw CryptoError("AES-CBC needs a 16-byte IV");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  const char* what = encrypt ? "AES encryption" : "AES decryption";
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    FailCrypto(what);
  Bytes out(in.size() + kAesBlockSize);
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) FailCrypto(what);
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) FailCrypto(what);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}
}  // namespace

Bytes Aes256CbcEncrypt(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv) {
  return AesCbc(true, plain, key, iv);
}

Bytes Aes256CbcDecrypt(std::span<const std::uint8_t> cipher, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv) {
  return AesCbc(false, cipher, key, iv);
}

Bytes Aes256CbcEncryptWithRandomKey(std::span<const std::uint8_t> plain) {
  Bytes key = RandomBytes(kAes256KeySize);
  Bytes iv = RandomBytes(kAesBlockSize);
  Bytes out;
  try {
    out = Aes256CbcEncrypt(plain, key, iv);
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return out;
}

}  // namespace kt::crypto
